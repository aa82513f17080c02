// The administrator's first visit: the site sends the browser to the login form, the default
// password leads to the change-password page, the new password to the main menu with the
// server's version, up time and storage state; the session cookie is HttpOnly and
// SameSite=Strict; the logout ends the session.
export default async function ({ page, context, screenshot, waitForTitle, check }) {
  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration Login');
  await screenshot('login-form');

  await page.fill('input[name=password]', 'kqv');
  await page.click('input[type=submit]');
  await waitForTitle('Change Administrator Password');
  const cookies = await context.cookies();
  const sid = cookies.find((cookie) => cookie.name === 'sid');
  check(sid, 'a session cookie');
  check(sid.httpOnly && sid.sameSite === 'Strict' && sid.path === '/admin', 'an HttpOnly, SameSite=Strict cookie of /admin');
  await screenshot('change-password');

  await page.fill('input[name=oldpass]', 'kqv');
  await page.fill('input[name=newpass1]', 'Browser pass 1');
  await page.fill('input[name=newpass2]', 'Browser pass 1');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');
  const table = await page.textContent('body');
  check(/Version\s*6\.5\.0\.1/.test(table), 'the version on the main menu');
  check(/Up time\s*\d+ (second|minute)/.test(table), 'the up time on the main menu');
  check((await page.textContent('#storage-state')).trim() === 'OK', 'the storage state on the main menu');
  await screenshot('main-menu');

  await page.click('text=Logout');
  await waitForTitle('Server Administration Login');
  await screenshot('logged-out');
}
