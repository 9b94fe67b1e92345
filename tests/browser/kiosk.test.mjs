// The visitor kiosk on its own: the guest login, the checks before sending,
// the photo from a camera or from a file, and the signature.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fillKiosk } from './flows.mjs';
import { stackForFile, watchErrors } from './harness.mjs';

let stack;
let withCamera;
let withoutCamera;

// No mail server answers this stack: notices fail as when the site's is down.
stackForFile({ withMail: false, browsers: [{}, { camera: false }] }, (started, camera, noCamera) => {
  stack = started;
  withCamera = camera;
  withoutCamera = noCamera;
});

// Size of the PNG in the photo preview.
const previewSize = (page) => page.locator('#photo-preview').evaluate(async (img) => {
  await img.decode();
  return { width: img.naturalWidth, height: img.naturalHeight, chars: img.src.length - 'data:image/png;base64,'.length };
});

test('the kiosk logs in as the guest by itself and names what is missing, keeping what was typed', async () => {
  const page = await withCamera.context.newPage();
  const errors = watchErrors(page);
  await page.goto(`${stack.url}/`);
  await page.getByText('Ready').waitFor();
  const logins = (await stack.castwell.requests()).filter((r) => r.target === '/api/Token');
  assert.ok(logins.some((r) => JSON.parse(r.body).username === 'kiosk'), 'the configured guest account logs in');

  await page.getByLabel('First name').fill('Ann');
  await page.getByLabel('E-mail address').fill('ann@nowhere');
  await page.getByRole('button', { name: 'Send my request' }).click();
  await page.getByRole('alert').filter({ hasText: 'Please check the marked fields.' }).waitFor();
  const shown = await page.locator('.field-error:not(:empty)').allTextContents();
  assert.deepEqual(shown, [
    'Please enter your last name.',
    'Please enter a valid e-mail address, such as name@example.com.',
    'Please take a photo.',
    'Please read the agreement and tick the box to agree.',
    'Please sign in the box.',
  ]);
  assert.equal(await page.getByLabel('First name').inputValue(), 'Ann');
  assert.equal(await page.getByLabel('Last name').evaluate((e) => document.activeElement === e), true);
  assert.equal(await page.getByLabel('E-mail address').getAttribute('aria-invalid'), 'true');

  // The agreement is the site's own page, shown as text.
  assert.match(await page.getByRole('region', { name: 'Confidentiality agreement' }).textContent(), /keep such information confidential/);

  // Camera photo, then a typed signature; each clears its message.
  await page.getByRole('button', { name: 'Take photo' }).click();
  const photo = await previewSize(page);
  assert.equal(photo.width, photo.height);
  assert.ok(photo.width <= 360 && photo.chars <= 900000, JSON.stringify(photo));
  await page.getByLabel('Last name').fill('Lee');
  await page.getByRole('button', { name: 'Sign with my typed name' }).click();
  await page.getByLabel('I have read the confidentiality agreement and I agree to it.').check();
  assert.deepEqual(await page.locator('.field-error:not(:empty)').allTextContents(),
    ['Please enter a valid e-mail address, such as name@example.com.']);
  assert.deepEqual(errors, []);
  await page.close();
});

test('without a camera the visitor picks a photo file, which is cropped square and scaled down', async () => {
  const page = await withoutCamera.context.newPage();
  const errors = watchErrors(page);
  await page.goto(`${stack.url}/`);
  await page.getByText('Ready').waitFor();
  assert.equal(await page.getByRole('button', { name: 'Take photo' }).isVisible(), false);
  const picker = page.getByLabel('No camera was found. Choose a photo of yourself:');

  await picker.setInputFiles({ name: 'notes.png', mimeType: 'image/png', buffer: Buffer.from('not a picture') });
  await page.getByText('That file is not a picture this device can read. Please choose another.').waitFor();

  // A large, noisy picture: its PNG would be far over the limit at full size.
  const big = await page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 1600;
    canvas.height = 1000;
    const context = canvas.getContext('2d');
    const pixels = context.createImageData(1600, 1000);
    for (let i = 0; i < pixels.data.length; i += 1) pixels.data[i] = (i * 2654435761) % 251;
    context.putImageData(pixels, 0, 0);
    return canvas.toDataURL('image/png').split(',')[1];
  });
  await picker.setInputFiles({ name: 'me.png', mimeType: 'image/png', buffer: Buffer.from(big, 'base64') });
  await page.locator('#photo-preview').waitFor();
  const photo = await previewSize(page);
  assert.equal(photo.width, photo.height);
  assert.ok(photo.width <= 360 && photo.chars <= 900000, JSON.stringify(photo));
  assert.equal(await page.locator('#photo-error').textContent(), '');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a kiosk that cannot log in says so and tries again by itself', async () => {
  await stack.castwell.fault({ prefix: '/api/Token', status: 503, count: 1 });
  const page = await withoutCamera.context.newPage();
  const errors = watchErrors(page);
  await page.clock.install();
  await page.goto(`${stack.url}/`);
  await page.getByRole('status').filter({ hasText: 'Not connected: please ask at reception.' }).waitFor();
  await page.clock.runFor('00:16');
  await page.getByRole('status').filter({ hasText: 'Ready' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('a request the staff cannot be told about is reported in plain words, and nothing typed is lost', async () => {
  const page = await withCamera.context.newPage();
  const errors = watchErrors(page);
  await page.goto(`${stack.url}/`);
  const visitor = { firstName: 'Ann', lastName: 'Lee', company: 'Acme', email: 'ann.lee@visitors.test' };
  await fillKiosk(page, visitor);
  await page.getByRole('button', { name: 'Send my request' }).click();
  await page.getByRole('alert').filter({
    hasText: 'Your request was received, but our staff could not be told by e-mail. Please ask at reception.',
  }).waitFor();
  assert.equal(await page.getByLabel('First name').inputValue(), 'Ann');
  assert.equal(await page.getByLabel('E-mail address').inputValue(), visitor.email);
  assert.equal(await page.locator('#photo-preview').isVisible(), true);
  assert.equal(await page.getByLabel('I have read the confidentiality agreement and I agree to it.').isChecked(), true);
  assert.equal(await page.getByRole('button', { name: 'Send my request' }).isEnabled(), true);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the signature pad takes strokes from touch and pen as well as the mouse, and clears', async () => {
  const page = await withoutCamera.context.newPage();
  await page.goto(`${stack.url}/`);
  const pad = page.locator('#signature');
  const inked = () => pad.evaluate((canvas) => {
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let dark = 0;
    for (let i = 0; i < data.length; i += 4) if (data[i] < 128) dark += 1;
    return dark;
  });
  const box = await pad.boundingBox();
  for (const [pointerType, pressure] of [['touch', 0], ['pen', 0.9]]) {
    const at = (i) => ({ pointerType, pressure, pointerId: 7, isPrimary: true, bubbles: true,
      clientX: box.x + 20 + i * 12, clientY: box.y + box.height / 2 + (i % 2) * 10 });
    await pad.dispatchEvent('pointerdown', at(0));
    for (let i = 1; i < 20; i += 1) await pad.dispatchEvent('pointermove', at(i));
    await pad.dispatchEvent('pointerup', at(20));
    assert.ok(await inked() > 100, `${pointerType} stroke drawn`);
    await page.getByRole('button', { name: 'Clear the signature' }).click();
    assert.equal(await inked(), 0);
  }
  await page.getByRole('button', { name: 'Send my request' }).click();
  assert.equal(await page.locator('#signature-error').textContent(), 'Please sign in the box.');
  await page.close();
});
