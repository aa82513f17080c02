// The first hour of an operator and a user, as the README leads them: the server's status page;
// the administration site with the password the settings file starts with ("kqv"), which it
// asks to change; a user added and given the connected camera at "Passive"; the user logs in,
// finds the camera in the device menu and plays its live video in the stream page. The camera
// streams H.264 and AAC the whole time (the test feeds it); VUZ_SCENARIO_INPUT/device holds its
// identifier.
import fs from 'node:fs';
import path from 'node:path';

export default async function ({ page, context, screenshot, waitForTitle, check }) {
  const device = fs.readFileSync(path.join(process.env.VUZ_SCENARIO_INPUT, 'device'), 'utf8').trim();
  const body = async () => page.textContent('body');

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

  // The user: the login form, the device menu, the camera's stream page.
  await page.goto('/userlogin?redirect=/user_menu');
  await page.fill('input[name=username]', 'alice');
  await page.fill('input[name=password]', 'alice pass');
  await page.click('input[type=submit]');
  await waitForTitle('Zededer Video Streams');
  const menu = await body();
  check(menu.includes('You are logged in as alice.') && menu.includes('Gate camera'), 'the menu: ' + menu);
  await screenshot('menu');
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
