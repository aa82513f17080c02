// The recording settings form in a browser (the administrator password is "secret"; the
// recordings are FLV files without a file time limit): a time limit in hours and the MP4 format
// are applied, the form shows them again after a reload, and the original values are put back.
export default async function ({ page, screenshot, waitForTitle, check }) {
  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');

  await page.goto('/admin/config_recordings');
  await waitForTitle('Configure Recordings');
  const folder = await page.inputValue('input[name=recdir]');
  check(folder.endsWith('Recordings'), 'the recordings folder is shown');
  check(await page.inputValue('select[name=audiovideofileformat]') === '2', 'the stored format is FLV');
  check(!(await page.isEnabled('#filetime')), 'without a time limit its count is disabled');
  await screenshot('stored');

  await page.selectOption('#filetimeunits', { label: 'Hours' });
  check(await page.isEnabled('#filetime'), 'choosing a unit enables the count');
  await page.fill('#filetime', '2');
  await page.dispatchEvent('#filetime', 'change');
  check(await page.inputValue('#filetimesec') === '7200', 'two hours are 7200 seconds');
  await page.selectOption('select[name=audiovideofileformat]', { label: 'MP4' });
  await page.selectOption('#filesizelist', { label: '500 MB' });
  check(await page.inputValue('#filesize') === '524288000', 'the size list sets the threshold');
  await page.click('input[value=Apply]');
  await waitForTitle('Server Administration');

  await page.goto('/admin/config_recordings');
  await waitForTitle('Configure Recordings');
  check(await page.inputValue('#filetime') === '2', 'the form shows 2 ...');
  check(await page.inputValue('#filetimeunits') === '3600', '... hours');
  check(await page.inputValue('select[name=audiovideofileformat]') === '4', 'the format is MP4');
  check(await page.inputValue('#filesizelist') === '524288000', 'the size limit is 500 MB');
  await screenshot('changed');

  await page.selectOption('#filetimeunits', { label: 'None' });
  check(!(await page.isEnabled('#filetime')), 'no unit disables the count');
  check(await page.inputValue('#filetimesec') === '0', 'and clears the time');
  await page.selectOption('select[name=audiovideofileformat]', { label: 'FLV' });
  await page.selectOption('#filesizelist', { label: 'No Limit' });
  await page.click('input[value=Apply]');
  await waitForTitle('Server Administration');
  await page.goto('/admin/config_recordings');
  await waitForTitle('Configure Recordings');
  check(await page.inputValue('select[name=audiovideofileformat]') === '2', 'the format is FLV again');
  check(!(await page.isEnabled('#filetime')), 'the time limit is gone again');
  await screenshot('restored');
}
