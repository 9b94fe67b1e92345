// Makes the screenshots in docs/ (kiosk, approval page, badge, console) from a real
// run: node tests/browser/screenshots.mjs  (after a build in build-test/,
// or with KRL_BUILD_DIR naming another build directory).

import fs from 'node:fs';
import path from 'node:path';

import { approvalLink, drawSignature, logInConsole } from './flows.mjs';
import { SOURCE, launchBrowser, mailPart, startStack } from './harness.mjs';

const docs = path.join(SOURCE, 'docs');
fs.mkdirSync(docs, { recursive: true });

// A plain drawn portrait, as a PNG file, standing in for a camera picture.
async function portrait(page) {
  return page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.width = 480;
    canvas.height = 480;
    const c = canvas.getContext('2d');
    const sky = c.createLinearGradient(0, 0, 0, 480);
    sky.addColorStop(0, '#cfe0f1');
    sky.addColorStop(1, '#8fb3d9');
    c.fillStyle = sky;
    c.fillRect(0, 0, 480, 480);
    c.fillStyle = '#2f4858';
    c.beginPath();
    c.ellipse(240, 470, 170, 150, 0, Math.PI, 0);
    c.fill();
    c.fillStyle = '#e0b48f';
    c.beginPath();
    c.ellipse(240, 215, 88, 108, 0, 0, Math.PI * 2);
    c.fill();
    c.fillStyle = '#4a3020';
    c.beginPath();
    c.ellipse(240, 150, 96, 60, 0, Math.PI, 0);
    c.fill();
    return canvas.toDataURL('image/png').split(',')[1];
  });
}

const stack = await startStack({ withMail: true });
const browser = await launchBrowser({ camera: false });
try {
  const kiosk = await browser.context.newPage();
  await kiosk.setViewportSize({ width: 1280, height: 860 });
  await kiosk.goto(`${stack.url}/`);
  await kiosk.getByText('Ready').waitFor();
  await kiosk.getByLabel('First name').fill('Maya');
  await kiosk.getByLabel('Last name').fill('Lindqvist');
  await kiosk.getByLabel('Company').fill('Northwind Traders');
  await kiosk.getByLabel('E-mail address').fill('maya.lindqvist@northwind.example');
  const photo = Buffer.from(await portrait(kiosk), 'base64');
  await kiosk.locator('#photo-input').setInputFiles({ name: 'maya.png', mimeType: 'image/png', buffer: photo });
  await kiosk.locator('#photo-preview').waitFor();
  await kiosk.getByLabel('I have read the confidentiality agreement and I agree to it.').check();
  await drawSignature(kiosk, '#signature');
  await kiosk.screenshot({ path: path.join(docs, 'kiosk.png'), fullPage: true });
  await kiosk.getByRole('button', { name: 'Send my request' }).click();
  await kiosk.getByRole('heading', { name: 'Thank you!' }).waitFor();

  const [notice] = await stack.mail.waitFor(1);
  const link = approvalLink(mailPart(notice, 'text/html').toString('utf8'));
  const console_ = await browser.context.newPage();
  await console_.setViewportSize({ width: 1280, height: 940 });
  await console_.goto(link);
  await logInConsole(console_, stack.admin);
  await console_.getByRole('heading', { name: 'Visitor request of Maya Lindqvist' }).waitFor();
  await console_.getByLabel('Access group').selectOption({ label: 'Visitors - Reception Only' });
  await drawSignature(console_, '#host-signature');
  await console_.screenshot({ path: path.join(docs, 'approval.png') });
  await console_.getByRole('button', { name: 'Approve and create the visitor' }).click();
  const badge = console_.locator('img.badge');
  await badge.waitFor();
  const png = await badge.evaluate((img) => img.src.split(',')[1]);
  fs.writeFileSync(path.join(docs, 'badge.png'), Buffer.from(png, 'base64'));

  // The console's visitor list, with the new visitor first.
  await console_.setViewportSize({ width: 1500, height: 820 });
  await console_.goto(`${stack.url}/admin#visitors`);
  await console_.locator('#visitors-list tbody tr').first().waitFor();
  await console_.screenshot({ path: path.join(docs, 'console.png') });
  console.log(`screenshots written to ${docs}`);
} finally {
  await browser.close();
  await stack.stop();
}
