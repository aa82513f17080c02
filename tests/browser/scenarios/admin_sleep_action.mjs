// The sleep action form in a browser (the administrator password is "secret"; device 6212
// "Mast" has an "Indefinite" action and is not connected): the form shows the stored action
// with every action control disabled; choosing "wake up every" enables its value and unit only,
// "wake up daily at" moves the enabled controls to the time of day; the action chosen is
// stored with "Apply" and the list shows it.
export default async function ({ page, screenshot, waitForTitle, check }) {
  const enabled = async (names) => Promise.all(names.map((name) => page.isEnabled(`#${name}`)));
  const repeat = ['repeat_value', 'repeat_unit'];
  const daily = ['repeat_hour', 'repeat_minute'];
  const until = ['until_year', 'until_month', 'until_day', 'until_hour', 'until_minute'];
  const all = [...repeat, ...daily, ...until];

  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');

  await page.goto('/admin/edit_device_sleep?devid=6212');
  await waitForTitle('Edit Device Sleep Action');
  check(await page.isChecked('input[name=sleep_action][value="4"]'), 'the stored action is chosen');
  check((await enabled(all)).every((on) => !on), 'no action control is enabled');
  check(await page.inputValue('select[name=devid]') === '6212', 'the device is selected');

  await page.check('input[name=sleep_action][value="1"]');
  check((await enabled(repeat)).every((on) => on), 'the repeat value and unit are enabled');
  check((await enabled([...daily, ...until])).every((on) => !on), 'the other controls are disabled');
  await page.check('input[name=sleep_action][value="2"]');
  check((await enabled(daily)).every((on) => on), 'the time of day is enabled');
  check((await enabled([...repeat, ...until])).every((on) => !on), 'the repeat period is disabled again');
  await screenshot('daily-chosen');

  await page.check('input[name=sleep_action][value="1"]');
  await page.fill('#repeat_value', '3');
  await page.selectOption('#repeat_unit', { label: 'hours' });
  await page.click('input[value=Apply]');
  await waitForTitle('Devices Sleep Management');
  const row = await page.textContent('tr:has(td:text-is("6212"))');
  check(row.includes('Mast'), 'the device is listed with its name');
  check(row.includes('Every') && !row.includes('Externally'), 'the list shows the repeating action');
  await screenshot('listed');

  await page.goto('/admin/edit_device_sleep?devid=6212');
  await waitForTitle('Edit Device Sleep Action');
  check(await page.inputValue('#repeat_value') === '3', 'the form shows 3 ...');
  check(await page.inputValue('#repeat_unit') === '60', '... hours');
  check(await page.isEnabled('#repeat_value') && !(await page.isEnabled('#repeat_hour')), 'its controls enabled');
}
