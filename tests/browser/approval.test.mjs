// The whole road of a visit: the kiosk files a request, the administrators'
// mail links to the console, the administrator approves it, sees, prints and
// mails the badge, and the visitor is then found in the console's lists.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { approvalLink, drawSignature, fillKiosk, logInConsole } from './flows.mjs';
import { callApi, mailPart, pdfPageSizes, stackForFile, watchErrors } from './harness.mjs';

let stack;
let browser;

stackForFile({ withMail: true }, (started, opened) => { stack = started; browser = opened; });

const visitor = {
  firstName: 'Zoë',
  lastName: "O'Hara",
  company: 'Smith & Co <b>Ltd</b>',
  email: 'zoe.ohara@visitors.test',
};

test('kiosk request, approval link by mail, approval with badge, badge mail, visitor in the lists', async () => {
  const kiosk = await browser.context.newPage();
  const kioskErrors = watchErrors(kiosk);
  await kiosk.clock.install();
  await kiosk.goto(`${stack.url}/`);
  await fillKiosk(kiosk, visitor);
  await kiosk.getByRole('button', { name: 'Send my request' }).click();
  await kiosk.getByRole('heading', { name: 'Thank you!' }).waitFor();
  const rid = await kiosk.locator('#done-rid').textContent();
  assert.match(rid, /^\d{1,18}-\d{10}$/);

  // The kiosk clears itself after a pause, ready for the next visitor.
  await kiosk.clock.runFor('00:21');
  await kiosk.locator('#request').waitFor();
  assert.equal(await kiosk.getByLabel('First name').inputValue(), '');
  assert.equal(await kiosk.getByLabel('I have read the confidentiality agreement and I agree to it.').isChecked(), false);
  assert.deepEqual(kioskErrors, []);

  // The administrators' notice links to the console's approval page.
  const [notice] = await stack.mail.waitFor(1);
  assert.deepEqual(notice.rcpt_tos, ['security@visitors.test']);
  const link = approvalLink(mailPart(notice, 'text/html').toString('utf8'));
  assert.equal(link, `${stack.url}/admin?rid=${rid}`);

  const console_ = await browser.context.newPage();
  const errors = watchErrors(console_);
  await console_.goto(link);
  await logInConsole(console_, stack.admin);
  await console_.getByRole('heading', { name: `Visitor request of ${visitor.firstName} ${visitor.lastName}` }).waitFor();
  const facts = await console_.locator('#request-facts').textContent();
  assert.ok(facts.includes(visitor.company), 'caller text is shown as text');
  assert.equal(await console_.locator('#request-facts b').count(), 0);
  for (const alt of [`Photo of ${visitor.firstName} ${visitor.lastName}`, `Signature of ${visitor.firstName} ${visitor.lastName}`]) {
    const size = await console_.getByAltText(alt).evaluate(async (img) => { await img.decode(); return img.naturalWidth; });
    assert.ok(size > 0, alt);
  }

  // Approval: access group, validity, host signature.
  await console_.getByLabel('Access group').selectOption({ label: 'Visitors - Escorted' });
  await console_.getByRole('button', { name: 'Approve and create the visitor' }).click();
  await console_.getByText('Please sign as the host.').waitFor();
  await drawSignature(console_, '#host-signature');
  await console_.getByRole('button', { name: 'Approve and create the visitor' }).click();
  const badge = console_.getByAltText(/^Visitor badge of Zoë O'Hara, card code [0-9A-F]{1,8}$/);
  await badge.waitFor();
  const size = await badge.evaluate(async (img) => { await img.decode(); return [img.naturalWidth, img.naturalHeight]; });
  assert.deepEqual(size, [540, 856]);

  // What the stand-in received: the cardholder and its signatures.
  const sent = await stack.castwell.requests();
  const created = JSON.parse(sent.find((r) => r.method === 'POST' && /API_Cardholders$/i.test(r.target)).body);
  assert.equal(created.firstName, visitor.firstName);
  assert.equal(created.securityGroupUID, '5c7a2d91-1e4b-4f60-8d3a-9b2e6f1c0a22');
  assert.match(created.photo, /^iVBOR/);
  const signatures = JSON.parse(sent.find((r) => r.method === 'PATCH').body);
  assert.match(signatures.visitor_sig, /^iVBOR/);
  assert.match(signatures.host_sig, /^iVBOR/);
  assert.equal(signatures.nda_agreed, true);

  // Printing prints just the badge, on one card-sized page (ID-1: 53.98 mm x 85.6 mm).
  await console_.evaluate(() => { window.print = () => { window.printed = true; }; });
  await console_.getByRole('button', { name: 'Print the badge' }).click();
  await console_.waitForFunction(() => window.printed);
  await console_.emulateMedia({ media: 'print' });
  assert.equal(await console_.locator('.print-area img.badge').isVisible(), true);
  assert.equal(await console_.locator('#request-view').isVisible(), false);
  assert.deepEqual(pdfPageSizes(await console_.pdf({ preferCSSPageSize: true })), [[153, 243]]);
  await console_.emulateMedia({ media: 'screen' });

  await console_.getByRole('button', { name: 'E-mail the badge' }).click();
  await console_.getByText(`The badge was sent to ${visitor.email}.`).waitFor();
  const mails = await stack.mail.waitFor(2);
  assert.deepEqual(mails[1].rcpt_tos, [visitor.email]);
  assert.ok(mails[1].parsed.parts.some((p) => p.filename === 'card.pdf'), 'the badge mail carries card.pdf');

  // The request list, newest first, opens the same request.
  await console_.getByRole('link', { name: 'Requests', exact: true }).click();
  await console_.getByRole('button', { name: `Open the request of ${visitor.firstName} ${visitor.lastName}` }).click();
  await console_.waitForURL(`${stack.url}/admin?rid=${rid}`);
  await console_.getByRole('heading', { name: `Visitor request of ${visitor.firstName} ${visitor.lastName}` }).waitFor();

  // The new visitor is found by search, and is listed off site (not yet badged in).
  await console_.getByRole('link', { name: 'Visitors' }).click();
  await console_.getByLabel('Search by name or company').fill("O'Hara");
  await console_.getByRole('button', { name: 'Search', exact: true }).click();
  await console_.waitForFunction(() => document.querySelectorAll('#visitors-list tbody tr').length === 1);
  await console_.getByRole('link', { name: 'On site' }).click();
  await console_.locator('#offsite-list').getByText(`${visitor.lastName}, ${visitor.firstName}`).waitFor();
  assert.deepEqual(errors, []);
});

test('an approval whose signature step fails is finished later without creating the visitor twice', async () => {
  const { body: { token } } = await callApi(stack.url, { operation: 'getToken', username: 'guest', password: '' });
  const filed = await callApi(stack.url, {
    operation: 'newVisitorRequest', token, firstName: 'Ravi', lastName: 'Menon', company: 'Initech',
    email: 'ravi.menon@visitors.test', fromDateTimeValid: null, toDateTimeValid: null,
  });
  assert.equal(filed.status, 200);
  const page = await browser.context.newPage();
  const errors = watchErrors(page);
  await page.goto(`${stack.url}/admin?rid=${filed.body.rid}`);
  await logInConsole(page, stack.admin);
  await page.getByRole('heading', { name: 'Visitor request of Ravi Menon' }).waitFor();
  await page.getByText('No photo was taken: the default photo will be used.').waitFor();
  await page.getByLabel('Card code').fill('12AB');
  await page.getByLabel('Access group').selectOption({ label: 'Visitors - Reception Only' });
  await page.getByRole('button', { name: 'Sign with my user name' }).click();
  await page.getByRole('button', { name: 'Approve and create the visitor' }).click();
  await page.getByText('A card code has exactly 8 hexadecimal digits (0-9, A-F).').waitFor();
  await page.getByLabel('Card code').fill('00C0FFEE');

  await stack.castwell.clearRequests();
  await stack.castwell.fault({ prefix: '/odata/API_CardholderCustomizedFields', status: 500, count: 1 });
  await page.getByRole('button', { name: 'Approve and create the visitor' }).click();
  await page.getByText('Record the signatures and the agreement: failed').waitFor();
  assert.equal(await page.getByLabel('Card code').isDisabled(), true);
  await page.getByRole('button', { name: 'Try the remaining steps again' }).click();
  await page.getByAltText('Visitor badge of Ravi Menon, card code 00C0FFEE').waitFor();

  const changes = (await stack.castwell.requests()).filter((r) => r.method !== 'GET' && r.target !== '/api/Token');
  assert.deepEqual(changes.map((r) => r.method), ['POST', 'PATCH', 'PATCH']);
  assert.deepEqual(errors, []);
});
