// The software update pages in a browser (the administrator password is "secret"; the updates
// folder is empty): a package chosen in the upload form is stored and listed with its
// application, platform and version; its "Delete" button removes it again.
export default async function ({ page, screenshot, waitForTitle, check }) {
  // A loader package of version 3.1.0.7 for a Device Application on Linux x86.
  const bytes = Buffer.alloc(4000, 0x5a);
  Buffer.from([0x01, 0x2f, 0x38, 0xa5, 3, 1, 0, 7, 2, 0, 0, 0, 6, 0, 0, 0]).copy(bytes, 100);

  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');

  await page.goto('/admin/software_updates_list');
  await waitForTitle('Software Updates List');
  check((await page.textContent('body')).includes('No software update files found.'), 'the catalogue is empty');
  await page.click('button:text-is("Upload")');
  await waitForTitle('Upload Software File');
  await page.setInputFiles('input[name=file]', { name: 'browser.ldr', mimeType: 'application/octet-stream', buffer: bytes });
  await screenshot('chosen');
  await page.click('input[value=Upload]');
  await waitForTitle('Software Updates List');
  const row = await page.textContent('tr:has(td:text-is("browser.ldr"))');
  check(row.includes('Device Application') && row.includes('Linux x86'), 'the application and platform are listed');
  check(row.includes('3.1.0.7'), 'the version is listed');
  await screenshot('listed');

  await page.click('tr:has(td:text-is("browser.ldr")) input[value=Delete]');
  await waitForTitle('Software Updates List');
  check((await page.textContent('body')).includes('No software update files found.'), 'the package is gone');
  await screenshot('deleted');
}
