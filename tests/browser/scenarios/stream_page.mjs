// A device's live video in its stream page: the page loads its player script from the server,
// the player reads the device's HTTP-FLV stream into the page's video element, and the video
// plays: its time advances by at least 3 s and pictures are decoded. The device streams H.264
// and AAC the whole time (the test feeds it). VUZ_SCENARIO_INPUT names the stream:
// <folder>/stream holds the stream's name, e.g. "device_4721_camera_1_mic_1".
import fs from 'node:fs';
import path from 'node:path';

export default async function ({ page, screenshot, waitForTitle, check }) {
  const stream = fs.readFileSync(path.join(process.env.VUZ_SCENARIO_INPUT, 'stream'), 'utf8').trim();
  const flv = [];
  page.on('response', (response) => {
    if (response.url().endsWith('/stream/' + stream + '.flv'))
      flv.push(response.status());
  });
  await page.goto('/stream/' + stream + '.html');
  await waitForTitle('Gate camera');
  check(await page.evaluate(() => typeof mpegts === 'object' && mpegts.isSupported()), 'the player script loaded');
  await page.waitForSelector('video#VideoObject');

  // Playing: the time of the element moves on by 3 s from where it first stood.
  await page.waitForFunction(() => document.getElementById('VideoObject').currentTime > 0, null, { timeout: 30000 });
  const first = await page.evaluate(() => document.getElementById('VideoObject').currentTime);
  await page.waitForFunction((start) => document.getElementById('VideoObject').currentTime >= start + 3, first,
                             { timeout: 30000 });
  const quality = await page.evaluate(() => {
    const video = document.getElementById('VideoObject');
    const q = video.getVideoPlaybackQuality();
    return { decoded: q.totalVideoFrames, dropped: q.droppedVideoFrames, width: video.videoWidth,
             height: video.videoHeight, error: video.error ? video.error.message : '' };
  });
  check(quality.decoded > 20, 'pictures decoded: ' + JSON.stringify(quality));
  check(quality.width === 160 && quality.height === 120, 'the device\'s picture size: ' + JSON.stringify(quality));
  check(quality.error === '', 'no media error: ' + quality.error);
  check((await page.textContent('#PlayerState')).trim() === '', 'the player reports nothing wrong');
  check(flv.length >= 1 && flv.every((status) => status === 200), 'the stream answered 200: ' + flv.join(','));
  await screenshot('playing');
}
