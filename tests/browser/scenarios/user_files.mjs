// A user browses her files and deletes one: the hub's login form leads to her listing, a
// folder and the way back up are links, and the red "Delete" of a file asks first: dismissed,
// the file stays; accepted, it is gone from the listing.

export default async function ({ page, screenshot, waitForTitle, check }) {
  await page.goto('/userlogin?redirect=/user/Files/');
  await page.waitForFunction(() => document.title.endsWith(' User Login'));
  await page.fill('input[name=username]', 'alice');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('User directory of /');

  const icons = await page.$$eval('img', (images) => images.map((image) => ({ src: image.getAttribute('src'),
                                                                             width: image.naturalWidth })));
  check(icons.length === 1 && icons[0].src === '/user/images/folder.gif' && icons[0].width === 20,
        'one folder icon, drawn: ' + JSON.stringify(icons));
  await page.click("a[href='Exports/']");
  await waitForTitle('User directory of /Exports/');
  const tar = await page.$eval("img[src='/user/images/tar.gif']", (image) => image.naturalWidth);
  check(tar === 30, 'the archive icon, drawn: ' + tar);
  await screenshot('exports');
  await page.click("a[href='../']");
  await waitForTitle('User directory of /');

  const notes = "form:has(input[name=name][value='/notes.txt']) input[type=submit]";
  const dismissed = new Promise((resolve) => page.once('dialog', async (dialog) => {
    await dialog.dismiss();
    resolve(dialog.message());
  }));
  await page.click(notes);
  const asked = await dismissed;
  check(asked === 'Are you sure?', 'the question: ' + asked);
  check(await page.$("a[href='notes.txt']") !== null, 'a dismissed deletion keeps the file');

  page.once('dialog', (dialog) => dialog.accept());
  await page.click(notes);
  await page.waitForFunction(() => document.title === 'User directory of /' &&
                                   !document.querySelector("a[href='notes.txt']"));
  await screenshot('deleted');
}
