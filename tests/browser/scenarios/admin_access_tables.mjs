// The administrator edits the access tables in the browser (the administrator password is
// "secret", devices 5121 "Dock camera" and 5122 "Gate camera" are connected): the main menu
// warns of the factory tables until the default access is closed; bob is added and given
// "Active" on the dock camera through the forms' selections; carl is added, given a row,
// deleted (his row turns red) and his row deleted. No page shows a password.
export default async function ({ page, screenshot, waitForTitle, check }) {
  const body = async () => page.textContent('body');

  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');
  check(await page.isVisible('#access-warning'), 'the main menu warns of the factory tables');
  await screenshot('factory-warning');

  await page.click('a[href="default_user_device_access_form"]');
  await waitForTitle('Set Default User Device Access');
  check(/Operating the device|operating the device/.test(await body()), 'the levels are described');
  await page.selectOption('select', 'Forbidden');
  await page.uncheck('input[name=allow_unlisted_users]');
  check(await page.isChecked('input[name=allow_unlisted_devices]'), 'unlisted devices stay admitted');
  await screenshot('default-access');
  await page.click('input[value=Apply]');
  await waitForTitle('Server Administration');
  check(!(await page.isVisible('#access-warning')), 'no warning once the tables are closed');

  for (const user of ['bob', 'carl']) {
    await page.goto('/admin/users');
    await waitForTitle('Users');
    await page.click('button:has-text("Add")');
    await waitForTitle('Edit User Details');
    await page.fill('input[name=username]', user);
    await page.fill('input[name=newpass1]', 'secret');
    await page.fill('input[name=newpass2]', 'secret');
    await page.click('input[value=Apply]');
    await waitForTitle('Users');
    check((await body()).includes(user), user + ' is listed');
  }

  // A device password row for the dock camera, chosen among the connected devices.
  await page.goto('/admin/devices');
  await waitForTitle('Devices');
  await page.click('button:has-text("Add")');
  await waitForTitle('Edit Device Details');
  await page.selectOption('select', '5121');
  check((await page.inputValue('input[name=devid]')) === '5121', 'the chosen device fills the identifier');
  await page.fill('input[name=newpass1]', 'dock pass');
  await page.fill('input[name=newpass2]', 'dock pass');
  await page.click('input[value=Apply]');
  await waitForTitle('Devices');
  check(/5121\s*Dock camera/.test(await body()), 'the device is listed with its name');

  for (const user of ['bob', 'carl']) {
    await page.goto('/admin/user_device_access');
    await waitForTitle('User Devices Access');
    await page.click('button:has-text("Add")');
    await waitForTitle('Set User Device Access');
    const selects = page.locator('select');
    await selects.nth(0).selectOption(user);
    await selects.nth(1).selectOption('5121');
    await selects.nth(2).selectOption('Active');
    await screenshot('user-device-form-' + user);
    await page.click('input[value=Apply]');
    await waitForTitle('User Devices Access');
  }
  let text = await body();
  check(/bob\s*5121\s*Dock camera\s*Active/.test(text), 'bob has Active on the dock camera');
  check(/carl\s*5121\s*Dock camera\s*Active/.test(text), 'carl has Active on the dock camera');
  check(await page.locator('td[style*="red"]').count() === 0, 'no red cells while everyone is listed');

  // carl goes: his level row stays, red, until it is deleted too.
  await page.goto('/admin/users');
  await waitForTitle('Users');
  await page.locator('tr', { hasText: 'carl' }).locator('input[value=Delete]').click();
  await waitForTitle('Users');
  check(!(await body()).includes('carl'), 'carl is no longer a user');
  await page.goto('/admin/user_device_access');
  await waitForTitle('User Devices Access');
  check((await page.locator('td[style*="red"]', { hasText: 'carl' }).count()) === 1, "carl's row is red");
  await screenshot('red-row');
  await page.locator('tr', { hasText: 'carl' }).locator('input[value=Delete]').click();
  await waitForTitle('User Devices Access');
  text = await body();
  check(!text.includes('carl') && text.includes('bob'), "carl's row is gone, bob's stays");
  check(!text.includes('secret') && !text.includes('dock pass'), 'no password on the page');
  await screenshot('final');
}
