// The first hour of an operator and a user, as the README leads them: the server's status page;
// the administration site with the password the settings file starts with ("kqv"), which it
// asks to change; a user added and given the connected camera at "Passive"; the user logs in
// and follows the camera on the monitor page (its outside map library left empty, so the
// positions are listed as text): the camera under "Online Devices" with its position, the
// position changing, the camera gone once it disconnects and back once it reconnects; then the
// user finds it in the device menu and plays its live video in the stream page. The test runs
// the camera: it streams H.264 and AAC and reports its position (32.1 N 34.8 E, 32.2 N once this
// scenario writes "moved" into its input folder), leaves at "disconnect" and comes back at
// "reconnect"; VUZ_SCENARIO_INPUT/device holds its identifier.
import fs from 'node:fs';
import path from 'node:path';

const BLANK_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// The camera's node under "Online Devices" holds its name, and its line of the positions list
// reads "name: latitude, longitude".
function cameraShown([device, line]) {
  const anchor = document.getElementById('device_' + device + '_anchor');
  const text = document.querySelector('#position_' + device + ' .position_text');
  return anchor !== null && anchor.textContent === 'Gate camera' && anchor.closest('#online_devices') !== null &&
         text !== null && text.textContent === line;
}

export default async function ({ page, context, baseURL, screenshot, waitForTitle, check }) {
  const input = process.env.VUZ_SCENARIO_INPUT;
  const device = fs.readFileSync(path.join(input, 'device'), 'utf8').trim();
  const body = async () => page.textContent('body');
  const ask = (what) => fs.writeFileSync(path.join(input, what), '');
  // The map's outside sources: an empty script, blank images.
  await context.route((url) => !url.href.startsWith(baseURL), (route) => {
    if (route.request().resourceType() === 'script')
      return route.fulfill({ status: 200, contentType: 'application/javascript', body: '' });
    return route.fulfill({ status: 200, contentType: 'image/png', body: BLANK_PNG });
  });

  await page.goto('/');
  check(/Version\s*6\.5\.0\.1/.test(await body()), 'the status page names the version');
  await screenshot('status');

  // The operator: the default password, then a password of the operator's own.
  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'kqv');
  await page.click('input[type=submit]');
  await waitForTitle('Change Administrator Password');
  await page.fill('input[name=oldpass]', 'kqv');
  await page.fill('input[name=newpass1]', 'Operator pass 1');
  await page.fill('input[name=newpass2]', 'Operator pass 1');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');
  await screenshot('main-menu');

  // A user, and the camera for that user.
  await page.goto('/admin/users');
  await waitForTitle('Users');
  await page.click('button:has-text("Add")');
  await waitForTitle('Edit User Details');
  await page.fill('input[name=username]', 'alice');
  await page.fill('input[name=newpass1]', 'alice pass');
  await page.fill('input[name=newpass2]', 'alice pass');
  await page.click('input[value=Apply]');
  await waitForTitle('Users');
  check((await body()).includes('alice'), 'alice is listed');

  // The connected camera into the devices table (chosen among the connected ones), then its
  // level for alice.
  await page.goto('/admin/devices');
  await waitForTitle('Devices');
  await page.click('button:has-text("Add")');
  await waitForTitle('Edit Device Details');
  await page.selectOption('select', device);
  await page.fill('input[name=newpass1]', 'camera pass');
  await page.fill('input[name=newpass2]', 'camera pass');
  await page.click('input[value=Apply]');
  await waitForTitle('Devices');

  await page.goto('/admin/user_device_access');
  await waitForTitle('User Devices Access');
  await page.click('button:has-text("Add")');
  await waitForTitle('Set User Device Access');
  const selects = page.locator('select');
  await selects.nth(0).selectOption('alice');
  await selects.nth(1).selectOption(device);
  await selects.nth(2).selectOption('Passive');
  await page.click('input[value=Apply]');
  await waitForTitle('User Devices Access');
  check(new RegExp('alice\\s*' + device + '\\s*Gate camera\\s*Passive').test(await body()), 'alice has the camera');
  await screenshot('access');
  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration');
  await page.click('text=Logout');
  await waitForTitle('Server Administration Login');

  // The user: the login form, the device menu.
  await page.goto('/userlogin?redirect=/user_menu');
  await page.fill('input[name=username]', 'alice');
  await page.fill('input[name=password]', 'alice pass');
  await page.click('input[type=submit]');
  await waitForTitle('Zededer Video Streams');
  const menu = await body();
  check(menu.includes('You are logged in as alice.') && menu.includes('Gate camera'), 'the menu: ' + menu);
  await screenshot('menu');

  // The monitor page: the camera where it is, then where it went, then gone, then back.
  await page.goto('/user/interactive.html');
  await waitForTitle('VUZ Client Interactive Web Page');
  await page.waitForFunction(() => /Welcome alice!/.test(document.getElementById('status').textContent));
  await page.waitForFunction(cameraShown, [device, 'Gate camera: 32.100000, 34.800000'], { timeout: 30000 });
  await screenshot('monitor');
  ask('moved');
  await page.waitForFunction(cameraShown, [device, 'Gate camera: 32.200000, 34.800000'], { timeout: 30000 });
  check(await page.evaluate(() => document.querySelectorAll('#positions .position').length) === 1,
        'one line in the positions list');
  await screenshot('monitor-moved');
  ask('disconnect');
  await page.waitForFunction((id) => !document.getElementById('device_' + id) &&
                                     !document.getElementById('position_' + id), device, { timeout: 30000 });
  check((await page.textContent('#online_devices')).includes('Online Devices'), 'the tree stays');
  check(/Welcome alice!/.test(await page.textContent('#status')), 'the page stays connected');
  await screenshot('monitor-disconnected');
  ask('reconnect');
  await page.waitForFunction(cameraShown, [device, 'Gate camera: 32.200000, 34.800000'], { timeout: 30000 });

  // The camera's stream page from the device menu.
  await page.goto('/user_menu');
  await waitForTitle('Zededer Video Streams');
  await page.click('a[href^="/stream/device_' + device + '_camera_1_mic_1.html"]');
  await waitForTitle('Gate camera');
  await page.waitForSelector('video#VideoObject');
  await page.waitForFunction(() => document.getElementById('VideoObject').currentTime > 0, null, { timeout: 30000 });
  const first = await page.evaluate(() => document.getElementById('VideoObject').currentTime);
  await page.waitForFunction((start) => document.getElementById('VideoObject').currentTime >= start + 3, first,
                             { timeout: 30000 });
  const decoded = await page.evaluate(() => document.getElementById('VideoObject').getVideoPlaybackQuality().totalVideoFrames);
  check(decoded > 20, 'pictures decoded: ' + decoded);
  await screenshot('playing');
}
