// The administrators' console against the real server and the stand-in with
// its demo data: login, visitors, on site and off site, session handling.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import { pdfPageSizes, stackForFile, watchErrors } from './harness.mjs';

let stack;
let browser;

stackForFile({ withMail: false, browsers: [{ camera: false }] }, (started, opened) => {
  stack = started;
  browser = opened;
});

async function logIn(page, password = stack.admin.password) {
  await page.getByLabel('User name').fill(stack.admin.user);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

async function openConsole(hash = '') {
  const page = await browser.context.newPage();
  const errors = watchErrors(page);
  await page.goto(`${stack.url}/admin${hash}`);
  return { page, errors };
}

test('a wrong password is refused in plain words; the right one opens the console and logout ends it', async () => {
  const { page, errors } = await openConsole();
  await logIn(page, 'wrong-password');
  await page.getByRole('alert').filter({ hasText: 'The user name or password was not accepted.' }).waitFor();
  assert.equal(await page.locator('#login-view').isVisible(), true);

  await logIn(page);
  await page.getByRole('heading', { name: 'Visitor requests' }).waitFor();
  assert.match(await page.locator('#who-name').textContent(), /^admin$/);
  const stored = await page.evaluate(() => Object.keys(sessionStorage));
  assert.deepEqual(stored, ['visitor-console-session']);
  assert.deepEqual(await page.evaluate(() => Object.keys(localStorage)), []);

  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByText('You have logged out.').waitFor();
  assert.deepEqual(await page.evaluate(() => Object.keys(sessionStorage)), []);
  await page.reload();
  await page.locator('#login-view').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('visitors: search with paging, lookup by e-mail, delete after confirmation', async () => {
  const { page, errors } = await openConsole('#visitors');
  await logIn(page);
  const rows = page.locator('#visitors-list tbody tr');
  await rows.first().waitFor();
  assert.equal(await rows.count(), 10);
  await page.getByRole('button', { name: 'Next →' }).click();
  await page.getByText('Page 2').waitFor();
  assert.equal(await rows.count(), 10);
  assert.equal(await page.getByRole('button', { name: 'Next →' }).isEnabled(), true);
  await page.getByRole('button', { name: 'Next →' }).click();
  await page.getByText('Page 3').waitFor();
  await page.locator('#visitors-list tbody tr').waitFor({ state: 'detached' });
  assert.equal(await page.getByRole('button', { name: 'Next →' }).isEnabled(), false);

  // A search word with an ampersand and a quote reaches the server as text.
  await page.getByLabel('Search by name or company').fill("Acme & Sons");
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByText('Page 1').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('#visitors-list tbody tr').length === 5);
  const companies = await page.locator('#visitors-list tbody tr td:nth-child(3)').allTextContents();
  assert.deepEqual([...new Set(companies)], ['Acme & Sons']);
  await page.getByLabel('Search by name or company').fill("O'Brien");
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('#visitors-list tbody tr').length === 1);
  assert.match(await rows.first().textContent(), /Jonas O'Brien/);

  await page.getByLabel('Find a current visitor by e-mail').fill('nobody@nowhere.example');
  await page.getByRole('button', { name: 'Find' }).click();
  await page.getByText('No current visitor has that e-mail address.').waitFor();
  await page.getByLabel('Find a current visitor by e-mail').fill('tom.nguyen@northwind.example');
  await page.getByRole('button', { name: 'Find' }).click();
  await page.getByText('The current visitor with the e-mail address tom.nguyen@northwind.example:').waitFor();
  assert.match(await rows.first().textContent(), /Tom Nguyen/);

  // Cancelling keeps the visitor; confirming deletes it.
  await page.getByRole('button', { name: 'Delete Tom Nguyen' }).click();
  await page.getByRole('dialog', { name: 'Delete Tom Nguyen?' }).waitFor();
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByLabel('Find a current visitor by e-mail').fill('tom.nguyen@northwind.example');
  await page.getByRole('button', { name: 'Find' }).click();
  await page.getByRole('button', { name: 'Delete Tom Nguyen' }).click();
  await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
  await page.getByText('Tom Nguyen was deleted.').waitFor();
  const deletes = (await stack.castwell.requests()).filter((r) => r.method === 'DELETE');
  assert.equal(deletes.length, 1);
  await page.getByRole('button', { name: 'Find' }).click();
  await page.getByText('No current visitor has that e-mail address.').waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('on site: counts, paged lists and a printed evacuation list of everyone on site', async () => {
  const { page, errors } = await openConsole('#site');
  await logIn(page);
  await page.locator('#onsite-list tbody tr').first().waitFor();
  // The counts are written once both counts and both lists have arrived.
  await page.waitForFunction(() => ['#onsite-count', '#offsite-count']
    .every((id) => /^\d+$/.test(document.querySelector(id).textContent)));
  const onsite = Number(await page.locator('#onsite-count').textContent());
  const offsite = Number(await page.locator('#offsite-count').textContent());
  assert.ok(onsite > 20 && offsite > 0, `${onsite} on site, ${offsite} off site`);
  assert.equal(await page.locator('#onsite-list tbody tr').count(), 20);
  assert.equal(await page.locator('#offsite-list tbody tr').count(), offsite);
  const areas = await page.locator('#offsite-list tbody tr td:nth-child(2)').allTextContents();
  assert.ok(areas.every((area) => area === 'Outside' || area === 'Car Park'), areas.join());

  // What the browser prints: only the evacuation list, on A4, one row per person.
  await page.evaluate(() => { window.print = () => { window.printed = true; }; });
  await page.getByRole('button', { name: 'Print the evacuation list' }).click();
  await page.waitForFunction(() => window.printed);
  assert.equal(await page.locator('.print-area h1').textContent(), 'Evacuation list');
  assert.equal(await page.locator('.print-area tbody tr').count(), onsite);
  await page.emulateMedia({ media: 'print' });
  assert.equal(await page.locator('#site-view').isVisible(), false);
  assert.equal(await page.locator('.print-area table').isVisible(), true);
  const sizes = pdfPageSizes(await page.pdf({ preferCSSPageSize: true }));
  assert.ok(sizes.length >= 1 && sizes.every(([w, h]) => w === 595 && h === 842), JSON.stringify(sizes));
  assert.deepEqual(errors, []);
  await page.close();
});

test('a session the server refuses returns to the login; the open section comes back after it', async () => {
  const { page, errors } = await openConsole('#visitors');
  await logIn(page);
  await page.locator('#visitors-list tbody tr').first().waitFor();
  await page.getByLabel('Search by name or company').fill('Initech');
  await stack.castwell.fault({ prefix: '/odata/API_Cardholders', status: 401, count: 1 });
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.getByRole('alert').filter({ hasText: 'The session is no longer accepted. Please log in again.' }).waitFor();
  assert.deepEqual(await page.evaluate(() => Object.keys(sessionStorage)), []);
  assert.equal(await page.getByLabel('User name').inputValue(), 'admin');
  await page.getByLabel('Password').fill(stack.admin.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('#visitors-view').waitFor();
  assert.equal(await page.getByLabel('Search by name or company').inputValue(), 'Initech');
  await page.waitForFunction(() => document.querySelectorAll('#visitors-list tbody tr').length === 4);
  assert.deepEqual(errors, []);
  await page.close();
});

test('the token is renewed before the age limit; a tab that slept past it asks for a new login', async () => {
  const page = await browser.context.newPage();
  const errors = watchErrors(page);
  await page.clock.install();
  await page.goto(`${stack.url}/admin#site`);
  await logIn(page);
  await page.locator('#onsite-list tbody tr').first().waitFor();
  const first = await page.evaluate(() => JSON.parse(sessionStorage.getItem('visitor-console-session')).token);
  const renewals = [];
  page.on('request', (r) => { if (/"renewToken"/.test(r.postData() || '')) renewals.push(r); });
  await page.clock.runFor('44:00');
  assert.equal(renewals.length, 0);
  await page.clock.runFor('01:10');
  // Polled from here: the page's own timers are the fake clock's.
  const token = () => page.evaluate(() => JSON.parse(sessionStorage.getItem('visitor-console-session')).token);
  for (let i = 0; i < 100 && (await token()) === first; i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.notEqual(await token(), first);
  assert.equal(renewals.length, 1);

  // The clock jumps past the limit without the timers running, as in a sleeping tablet.
  await page.clock.setSystemTime(Date.now() + 24 * 60 * 60 * 1000);
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.getByRole('alert').filter({ hasText: 'The session has expired. Please log in again.' }).waitFor();
  assert.deepEqual(errors, []);
  await page.close();
});

test('request ids from either store keep every digit, however large', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${stack.url}/admin`);
  const result = await page.evaluate(async () => {
    const { parseExactJson } = await import('/js/api.js');
    const { normaliseRequest } = await import('/js/admin_requests.js');
    const local = '[[123456789012345678, "1700000000", "Ann", "Lee", "Acme", "a@b.example", null, null]]';
    const cloud = '[{"uid": 12345678901234567890, "timestamp": 1700000001, "firstName": "Bo", "photo": null}]';
    const mixed = '{"a": "x\\"123456789012345678", "b": -9007199254740993, "c": 1.5e300, "d": [42, 0.25]}';
    return {
      local: parseExactJson(local).map(normaliseRequest).map((r) => [r.rid, r.firstName, r.signature]),
      cloud: parseExactJson(cloud).map(normaliseRequest).map((r) => [r.rid, r.firstName]),
      mixed: parseExactJson(mixed),
    };
  });
  assert.deepEqual(result.local, [['123456789012345678-1700000000', 'Ann', null]]);
  assert.deepEqual(result.cloud, [['12345678901234567890-1700000001', 'Bo']]);
  assert.deepEqual(result.mixed, { a: 'x"123456789012345678', b: '-9007199254740993', c: 1.5e300, d: [42, 0.25] });
  await page.close();
});

test("a visitor's badge opens in a dialog; a badge mail that fails says why in plain words", async () => {
  const { page, errors } = await openConsole('#visitors');
  await logIn(page);
  await page.getByLabel('Search by name or company').fill('Kenji');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('#visitors-list tbody tr').length === 1);
  await page.getByRole('button', { name: 'Badge of Kenji Tanaka' }).click();
  const dialog = page.getByRole('dialog', { name: 'Badge of Kenji Tanaka' });
  const badge = dialog.getByAltText('Visitor badge of Kenji Tanaka, card code 15C6AF07');
  await badge.waitFor();
  assert.deepEqual(await badge.evaluate(async (img) => { await img.decode(); return [img.naturalWidth, img.naturalHeight]; }), [540, 856]);
  // No mail server answers this stack.
  await dialog.getByRole('button', { name: 'E-mail the badge' }).click();
  await dialog.getByText('The badge of Kenji Tanaka could not be sent. The e-mail could not be sent.', { exact: false }).waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  assert.equal(await dialog.isVisible(), false);
  assert.deepEqual(errors, []);
  await page.close();
});
