// A user of the hub's own pages: the login form leads to the device menu with an HttpOnly,
// SameSite session cookie; the map page (its map script stubbed, no outside request) shows the
// tracker's marker and moves it with the next fix; without the map script the page lists the
// position as text; the logout ends the session and drops the cookie.

import dgram from 'node:dgram';

// What the page uses of the map script, recording what the page asks of it.
const MAP_SCRIPT_STUB = `
window.__markers = [];
window.__centers = [];
window.google = { maps: {
  MapTypeId: { ROADMAP: 'roadmap' },
  LatLng: function (lat, lng) { this.lat = lat; this.lng = lng; },
  Map: function (element, options) {
    window.__mapOptions = { zoom: options.zoom, type: options.mapTypeId };
    window.__centers.push(options.center);
    this.setCenter = function (position) { window.__centers.push(position); };
  },
  Marker: function (options) {
    var marker = { title: options.title, positions: [options.position] };
    window.__markers.push(marker);
    this.setPosition = function (position) { marker.positions.push(position); };
  },
} };
`;

// The tracker's next fix, as the tracker sends it: one datagram from its own port to the
// server's UDP port (the test registered the tracker and sent the first fix at 32.1 N).
async function sendTrackerFix() {
  const packet = 'imei:359710049057711,tracker,1512250205,,F,123500,A,3212.0000,N,03448.0000,E,0.00,0;';
  const socket = dgram.createSocket('udp4');
  await new Promise((resolve, reject) => {
    socket.once('error', reject);
    socket.bind(40522, '127.0.0.1', () => socket.send(packet, 12655, '127.0.0.1', (error) => {
      socket.close();
      if (error)
        reject(error);
      else
        resolve();
    }));
  });
}

export default async function ({ page, context, screenshot, waitForTitle, check }) {
  let mapScript = MAP_SCRIPT_STUB;
  let mapScriptRequests = 0;
  await page.route(/maps\.googleapis\.com/, async (route) => {
    mapScriptRequests += 1;
    await route.fulfill({ status: 200, contentType: 'text/javascript', body: mapScript });
  });

  await page.goto('/userlogin?redirect=/user_menu');
  await page.waitForFunction(() => document.title.endsWith(' User Login'));
  await screenshot('login-form');
  await page.fill('input[name=username]', 'alice');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('User Login Successful');
  const usid = (await context.cookies()).find((cookie) => cookie.name === 'usid');
  check(usid, 'a user session cookie');
  check(usid.httpOnly && usid.sameSite === 'Lax' && usid.path === '/', 'an HttpOnly, SameSite=Lax cookie of /');
  check(!(await page.evaluate(() => document.cookie)).includes('usid'), 'the cookie hidden from scripts');

  await waitForTitle('Zededer Video Streams');
  const menu = await page.textContent('body');
  check(menu.includes('You are logged in as alice.'), 'the user named on the menu: ' + menu);
  check(menu.includes('Bike'), 'the tracker on the menu');
  await screenshot('menu');

  await page.click('text=Location');
  await page.waitForFunction(() => window.__markers && window.__markers.length === 1);
  const first = await page.evaluate(() => ({ title: window.__markers[0].title, position: window.__markers[0].positions[0],
                                             options: window.__mapOptions }));
  check(first.title === 'Bike', 'the marker titled with the device name');
  check(Math.abs(first.position.lat - 32.1) < 1e-4 && Math.abs(first.position.lng - 34.8) < 1e-4,
        'the marker at the fix');
  check(first.options.zoom === 13 && first.options.type === 'roadmap', 'a road map at zoom 13');
  // The tracker's next fix moves the marker; the one device shown stays in the middle.
  await sendTrackerFix();
  await page.waitForFunction(() => window.__markers[0].positions.some((p) => Math.abs(p.lat - 32.2) < 1e-4), null,
                             { timeout: 30000 });
  check(await page.evaluate(() => window.__centers.some((p) => Math.abs(p.lat - 32.2) < 1e-4)),
        'the map centred on the moved marker');
  check(mapScriptRequests === 1, 'the map script asked once');
  check(await page.isVisible('text=Devices List'), 'the list link');
  await screenshot('map');

  // Without the map script the page still polls and lists the position.
  mapScript = '/* no map service */';
  await page.goto('/map');
  await page.waitForFunction(() => /Bike: 32\.2/.test(document.getElementById('map_canvas').textContent));
  await screenshot('map-without-script');

  await page.goto('/userlogout?redirect=/videostreams.html');
  await waitForTitle('User Logout');
  check((await page.textContent('h1')).trim() === 'Goodbye alice', 'the goodbye heading');
  await waitForTitle('Zededer Video Streams');
  check((await page.textContent('body')).includes('You are not logged in.'), 'the public menu after the logout');
  check(!(await context.cookies()).some((cookie) => cookie.name === 'usid'), 'the session cookie dropped');
  await screenshot('logged-out');
}
