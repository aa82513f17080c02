// Devices whose names and events carry markup (the test runs them: 7301 to 7303 near one
// another, alice may administer them, alice's marker image of 7301 is stored), on every page
// that shows device data, to alice and to the administrator: no text of theirs runs or loads
// anything (the markup would set window.__pwned or ask for /pwned-...), and the names read as
// text. The monitor page without its map library lists each position as text with the marker
// image; with a map library the image is the device's marker; a device that disconnects leaves
// the tree (the scenario asks the test for it with the file "disconnect" in its input folder).
import fs from 'node:fs';
import path from 'node:path';

const NAMES = {
  7301: '<img src=/pwned-1 onerror=window.__pwned=1>',
  7302: "<script>window.__pwned=2;fetch('/pwned-2')</script>",
  7303: `"'><svg onload=window.__pwned=3><img src=/pwned-3>`,
};
const EVENT_TEXT = '<img src=/pwned-4 onerror=window.__pwned=4>';
const POSITIONS = { 7301: '32.080000, 34.780000', 7302: '32.081000, 34.781000', 7303: '32.082000, 34.782000' };
const IMAGE = '/user/DeviceImage?device=7301&user=alice';
const ALL_NAMES = Object.values(NAMES);
const BLANK_PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==', 'base64');

// What the monitor page uses of its map library, recording the markers it is given.
const OPENLAYERS_STUB = `
window.__markers = [];
window.OpenLayers = {
  Map: function () {
    this.addLayer = function () {};
    this.setCenter = function () {};
    this.getProjectionObject = function () { return {}; };
  },
  Layer: {
    OSM: function () {},
    Markers: function () {
      this.addMarker = function (marker) { window.__markers.push(marker); };
      this.removeMarker = function () {};
    },
  },
  Control: { Navigation: function () {}, PanZoomBar: function () {}, LayerSwitcher: function () {} },
  Projection: function () {},
  LonLat: function (lon, lat) { this.lon = lon; this.lat = lat; this.transform = function () { return this; }; },
  Size: function (w, h) { this.w = w; this.h = h; },
  Pixel: function () {},
  Icon: function (url) { this.url = url; },
  Marker: function (position, icon) { this.position = position; this.icon = icon; },
};
`;

// Every device node of the tree holds its name as its text.
function treeNamed(names) {
  return Object.entries(names).every(([id, name]) => {
    const anchor = document.getElementById('device_' + id + '_anchor');
    return anchor && anchor.textContent === name && anchor.closest('#online_devices') !== null;
  });
}

// Every device's line of the positions list holds its name and position.
function positionsListed(lines) {
  return Object.entries(lines).every(([id, line]) => {
    const text = document.querySelector('#position_' + id + ' .position_text');
    return text && text.textContent === line;
  });
}

export default async function ({ page, context, baseURL, screenshot, waitForTitle, check }) {
  const input = process.env.VUZ_SCENARIO_INPUT;
  check(input, 'the input folder');
  const loaded = [];
  context.on('request', (request) => {
    if (/\/pwned/.test(request.url()))
      loaded.push(request.url());
  });
  // The outside map scripts: empty, or the stub above; outside images blank.
  let mapLibrary = '';
  await context.route((url) => !url.href.startsWith(baseURL), (route) => {
    if (route.request().resourceType() === 'script')
      return route.fulfill({ status: 200, contentType: 'application/javascript', body: mapLibrary });
    return route.fulfill({ status: 200, contentType: 'image/png', body: BLANK_PNG });
  });

  const clean = async (where) => {
    check(await page.evaluate(() => window.__pwned === undefined), where + ': no device text ran');
    check(loaded.length === 0, where + ': no device text loaded anything: ' + loaded.join(' '));
  };
  const visit = async (url, texts, ready) => {
    await page.goto(url);
    if (ready)
      await page.waitForFunction(ready, null, { timeout: 30000 });
    const text = await page.evaluate(() => document.documentElement.textContent);
    for (const expected of texts)
      check(text.includes(expected), `${url} shows ${JSON.stringify(expected)} as text`);
    await clean(url);
  };
  const lines = {};
  for (const id of Object.keys(NAMES))
    lines[id] = `${NAMES[id]}: ${POSITIONS[id]}`;

  // alice's monitor page without its map library: the names in the tree, the positions listed.
  const login = await context.request.post('/userlogin', { form: { username: 'alice', password: 'secret' } });
  check(login.ok(), 'alice logged in');
  await page.goto('/user/interactive.html');
  await waitForTitle('VUZ Client Interactive Web Page');
  await page.waitForFunction(treeNamed, NAMES, { timeout: 30000 });
  await page.waitForFunction(positionsListed, lines, { timeout: 30000 });
  await page.waitForFunction((image) => {
    const marker = document.querySelector('#position_7301 img.marker');
    return marker && marker.src.endsWith(image) && marker.complete && marker.naturalWidth > 0;
  }, IMAGE, { timeout: 30000 });
  check(await page.evaluate(() => getComputedStyle(document.querySelector('#position_7302 img.marker')).display) ===
        'none', 'no image for a device without one');
  await screenshot('monitor-positions');
  await clean('the monitor page');

  // With a map library the marker of 7301 is alice's image, the others the library's own.
  mapLibrary = OPENLAYERS_STUB;
  await page.goto('/user/interactive.html');
  await page.waitForFunction((image) => window.__markers && window.__markers.some((marker) =>
    marker.icon && marker.icon.url.endsWith(image)), IMAGE, { timeout: 30000 });
  await page.waitForFunction(() => window.__markers.some((marker) => !marker.icon));
  check(await page.evaluate(() => !document.getElementById('positions')), 'no positions list beside the map');
  await clean('the monitor page with its map');
  mapLibrary = '';

  // alice's other pages.
  await visit('/user_menu', ALL_NAMES);
  await visit('/videostreams.html', ALL_NAMES);
  await visit('/map', [], () => ['7301', '7302', '7303'].every((id) => document.getElementById('device_' + id)));
  for (const id of Object.keys(NAMES))
    check((await page.textContent('#device_' + id)).startsWith(NAMES[id] + ': 32.08'), 'the map page lists ' + id);
  await screenshot('map-list');
  await visit('/map?device_id=7302', [NAMES[7302]], () => document.getElementById('device_7302'));
  await visit('/client_streams?device_id=7301', [NAMES[7301]]);
  await visit('/user/device_images', ALL_NAMES);
  await visit('/user/new_image?devid=7301', [NAMES[7301]]);
  await visit('/user/sleep_management', []);
  await visit('/user/edit_device_sleep?devid=7301', ALL_NAMES);
  await visit('/user/export_recordings', []);

  // The administrator's pages.
  await page.goto('/admin/main_menu');
  await waitForTitle('Server Administration Login');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('Server Administration');
  await visit('/admin/connected_devices', ALL_NAMES);
  await visit('/admin/latest_events', [EVENT_TEXT]);
  await visit('/admin/edit_device_sleep', ALL_NAMES);
  for (const url of ['/admin/latest_log_messages', '/admin/connections', '/admin/devices', '/admin/edit_device?devid=7301',
                     '/admin/user_device_access', '/admin/sleep_management', '/admin/device_backup_settings',
                     '/admin/edit_device_backup?devid=7301', '/admin/calls', '/admin/non-VUZ-devices',
                     '/admin/recordings_list', '/admin/search?text=pwned'])
    await visit(url, []);
  await screenshot('admin-pages');

  // A device that disconnects leaves alice's monitor page.
  await page.goto('/user/interactive.html');
  await page.waitForFunction(treeNamed, NAMES, { timeout: 30000 });
  await page.waitForFunction(positionsListed, lines, { timeout: 30000 });
  fs.writeFileSync(path.join(input, 'disconnect'), '');
  await page.waitForFunction(() => !document.getElementById('device_7303') && !document.getElementById('position_7303'),
                             null, { timeout: 30000 });
  const left = { 7301: NAMES[7301], 7302: NAMES[7302] };
  check(await page.evaluate(treeNamed, left), 'the other devices stay under Online Devices');
  await screenshot('monitor-after-disconnection');
  await clean('the monitor page after the disconnection');
}
