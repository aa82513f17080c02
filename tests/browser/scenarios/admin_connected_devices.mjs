// The connected devices list in a browser: the administrator logs in straight to it, a
// device's name that holds markup shows as text and runs nothing, and the list reloads itself
// until the device has left (the test ends the device once the "device-listed" screenshot
// exists).
export default async function ({ page, screenshot, waitForTitle, check }) {
  await page.goto('/admin/login_page?redirect=connected_devices');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Connected Devices');
  await page.waitForSelector('td');
  const body = await page.textContent('body');
  check(body.includes('Gate <script>window.injected = 1</script>'), 'the device name shown as text');
  check(/Total:\s*1/.test(body), 'one device listed');
  check(await page.evaluate(() => window.injected === undefined), 'nothing run from the device name');
  await page.evaluate(() => { window.beforeReload = true; });
  await screenshot('device-listed');

  await page.waitForFunction(() => document.body && document.body.textContent.includes('No connected devices found.'),
                             null, { timeout: 30000 });
  check(await page.evaluate(() => window.beforeReload === undefined), 'the page reloaded by itself');
  check(await page.title() === 'Connected Devices', 'still the connected devices page');
  await screenshot('device-gone');
}
