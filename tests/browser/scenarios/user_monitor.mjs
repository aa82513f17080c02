// A user's monitor page: the page needs a user, the hub's login makes one, and the page then
// loads its libraries from the server, builds its device tree and opens its WebSocket with the
// "vuz" protocol, where it is welcomed. Device 12 (a GPS tracker the test keeps reporting from
// two places in turn) appears in the tree and its mark moves. The map's outside sources are
// stubbed (empty script, blank image): the page must work without them.
const BLANK_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

export default async function ({ page, context, baseURL, screenshot, waitForTitle, check }) {
  const outside = [];
  await context.route((url) => !url.href.startsWith(baseURL), (route) => {
    outside.push(route.request().url());
    if (route.request().resourceType() === 'script')
      return route.fulfill({ status: 200, contentType: 'application/javascript', body: '' });
    return route.fulfill({ status: 200, contentType: 'image/png', body: BLANK_PNG });
  });

  // Without a user the page leads to the hub's login.
  const first = await page.request.get('/user/interactive.html');
  check((await first.text()).includes("url=/userlogin?redirect=/user/interactive.html'"), 'the way to the login');

  const login = await context.request.post('/userlogin', { form: { username: 'alice', password: 'secret' } });
  check(login.ok(), 'the login answered');
  const cookies = await context.cookies();
  check(cookies.some((cookie) => cookie.name === 'usid'), 'a session cookie');

  // Every frame of the page's WebSocket, both ways.
  const sent = [];
  const received = [];
  let socketURL = '';
  page.on('websocket', (ws) => {
    socketURL = ws.url();
    ws.on('framesent', (frame) => sent.push(frame.payload));
    ws.on('framereceived', (frame) => received.push(frame.payload));
  });
  await page.goto('/user/interactive.html');
  await waitForTitle('VUZ Client Interactive Web Page');
  check((await page.textContent('h1')).trim() === 'VUZ Monitor Client', 'the heading');
  await page.waitForSelector('#vuz_root');
  await page.waitForSelector('#online_devices');
  check((await page.textContent('#vuz_root')).includes('Online Devices'), 'the tree');
  await page.waitForFunction(() => /Welcome alice!/.test(document.getElementById('status').textContent));
  check(socketURL.endsWith('/websocket'), 'the WebSocket of the page host');
  check(JSON.parse(sent[0]).MessageType === 'vuz:CookieMonitorIdentification', 'the identification first');
  check(await page.evaluate(() => typeof jQuery === 'function' && typeof jQuery.jstree === 'object' &&
                                  typeof jQuery.cookie === 'function'), 'the libraries loaded');
  check(outside.some((url) => url.includes('OpenLayers')), 'the map library asked for');

  // The device in the tree, then on the map, then somewhere else.
  await page.waitForSelector('#device_12', { timeout: 30000 });
  check((await page.textContent('#online_devices')).match(/Bike|Device 12/), 'the device under Online Devices');
  await page.waitForSelector('#position_12[data-lat]', { timeout: 30000 });
  const firstLatitude = await page.getAttribute('#position_12', 'data-lat');
  check(Math.abs(parseFloat(firstLatitude) - 32.1) < 1e-3 || Math.abs(parseFloat(firstLatitude) - 32.2) < 1e-3, 'a reported latitude');
  check(Math.abs(parseFloat(await page.getAttribute('#position_12', 'data-lon')) - 34.8) < 1e-3, 'the longitude');
  await page.waitForFunction((before) => document.getElementById('position_12').getAttribute('data-lat') !== before,
                             firstLatitude, { timeout: 30000 });
  check(received.some((payload) => typeof payload !== 'string' || !payload.startsWith('{')) , 'binary positions');
  await screenshot('monitor');

  // The menu's logout ends in the hub's logout.
  const logout = page.waitForRequest((request) => request.url().includes('/userlogout?redirect=/user'));
  await page.goto('/user/logout');
  await logout;
}
