// The status pages in a browser (the administrator password is "secret"; a device "Gate <b>&"
// and a monitor are connected, the device calling the monitor): each page and report opens
// with its title or text, peers' texts show as text, and the self-refreshing pages (traffic
// summary, connections, calls) reload themselves.
export default async function ({ page, screenshot, waitForTitle, check }) {
  await page.goto('/admin/login_page?redirect=main_menu');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');

  const pages = [
    ['files_and_folders', 'Files And Folders'],
    ['traffic_summary', 'Traffic Summary'],
    ['connections', 'Connections'],
    ['calls', 'User Device Calls'],
    ['latest_log_messages', 'Latest Log Messages'],
    ['latest_events', 'Latest Events'],
    ['ip', 'Network Information'],
  ];
  for (const [path, title] of pages) {
    await page.goto('/admin/' + path);
    await waitForTitle(title);
    check(await page.textContent('h1') === title, `${path} has its heading`);
    await screenshot(path);
  }

  const reports = ['report_main_scheduler', 'report_storage_scheduler', 'report_sending_scheduler',
                   'report_recording_state', 'report_connections_state'];
  for (const path of reports) {
    const response = await page.goto('/admin/' + path);
    check(response.status() === 200, `${path} answers`);
    check((response.headers()['content-type'] || '').startsWith('text/plain'), `${path} is plain text`);
    check((await response.text()).length > 0, `${path} is not empty`);
    await screenshot(path);
  }

  await page.goto('/admin/connections');
  await waitForTitle('Connections');
  check((await page.textContent('body')).includes('Gate <b>&'), 'the device name shown as text');
  await page.goto('/admin/calls');
  await waitForTitle('User Device Calls');
  check((await page.textContent('body')).includes('Gate <b>&'), 'the called device shown as text');

  for (const [path, title] of [['traffic_summary', 'Traffic Summary'], ['connections', 'Connections'],
                               ['calls', 'User Device Calls']]) {
    await page.goto('/admin/' + path);
    await waitForTitle(title);
    await page.evaluate(() => { window.beforeReload = true; });
    await page.waitForFunction(() => window.beforeReload === undefined && document.title !== '', null,
                               { timeout: 30000 });
    check(await page.title() === title, `${path} reloaded itself`);
    await screenshot(path + '-reloaded');
  }
}
