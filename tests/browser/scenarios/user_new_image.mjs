// A user draws a marker image for a device: the new-image page lists the builders; choosing
// one brings its parameters form and the preview shows the drawn marker, redrawn when a
// parameter changes; "Set" stores it and the device list shows it.

export default async function ({ page, screenshot, waitForTitle, check }) {
  await page.goto('/userlogin?redirect=/user/new_image%3Fdevid%3D7400%26dispfrom%3D0');
  await page.waitForFunction(() => document.title.endsWith(' User Login'));
  await page.fill('input[name=username]', 'alice');
  await page.fill('input[name=password]', 'secret');
  await page.click('input[type=submit]');
  await waitForTitle('New Image');

  const names = await page.$$eval('#name option', (options) => options.map((option) => option.textContent));
  check(names.length === 16 && names[0] === 'Select' && names[1] === 'alarm flash' && names[15] === 'triangle-right',
        'the builders after "Select": ' + names.join(', '));
  const preview = async () => page.$eval('#draw_image', (image) => ({ src: image.getAttribute('src'),
                                                                       width: image.naturalWidth,
                                                                       height: image.naturalHeight,
                                                                       complete: image.complete }));
  const initial = await preview();
  check(initial.src === 'draw_image' && initial.width === 1, 'the empty preview first');

  await page.selectOption('#name', { label: 'car' });
  await page.waitForSelector('#image_params #size');
  await page.waitForFunction(() => {
    const image = document.getElementById('draw_image');
    return image.complete && image.naturalWidth === 21 && image.naturalHeight === 14;
  });
  const drawn = await preview();
  check(drawn.src.startsWith('draw_image?name=car&') && drawn.src.includes('size=20') &&
        drawn.src.includes('color=%23ff0000'), 'the preview asks for the form values: ' + drawn.src);

  // A larger car and another colour.
  await page.fill('#size', '60');
  await page.dispatchEvent('#size', 'change');
  await page.waitForFunction(() => {
    const image = document.getElementById('draw_image');
    return image.complete && image.naturalWidth === 61;
  });
  await page.$eval('#color', (input) => { input.value = '#1060c0'; input.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => document.getElementById('draw_image').src.includes('color=%231060c0'));
  await page.waitForFunction(() => document.getElementById('draw_image').complete);
  await screenshot('new-image-preview');

  await page.click('input[value=Set]');
  await waitForTitle('Device Images');
  await page.waitForFunction(() => {
    const image = document.querySelector("img[src='/user/DeviceImage?device=7400&user=alice']");
    return image && image.complete && image.naturalWidth === 61;
  });
  await screenshot('device-images');
}
