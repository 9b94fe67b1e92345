// Accessibility of each page and its main states, checked with axe-core in
// the same browser: no serious or critical violations.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import { drawSignature } from './flows.mjs';
import { callApi, stackForFile } from './harness.mjs';

const axePath = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

let stack;
let browser;

stackForFile({ withMail: true }, (started, opened) => { stack = started; browser = opened; });

async function violations(page) {
  await page.addScriptTag({ path: axePath });
  const result = await page.evaluate(() => window.axe.run(document, {
    runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
  }));
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

test('the kiosk, empty and with its error messages shown', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${stack.url}/`);
  await page.getByText('Ready').waitFor();
  assert.deepEqual(await violations(page), []);
  await page.getByRole('button', { name: 'Send my request' }).click();
  await page.getByText('Please check the marked fields.').waitFor();
  assert.deepEqual(await violations(page), []);
  await page.close();
});

test('the console: login, visitors with the delete dialog, on site', async () => {
  const page = await browser.context.newPage();
  await page.goto(`${stack.url}/admin#visitors`);
  assert.deepEqual(await violations(page), []);
  await page.getByLabel('User name').fill(stack.admin.user);
  await page.getByLabel('Password').fill(stack.admin.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.locator('#visitors-list tbody tr').first().waitFor();
  assert.deepEqual(await violations(page), []);
  await page.getByRole('button', { name: /^Delete / }).first().click();
  await page.getByRole('dialog').waitFor();
  assert.deepEqual(await violations(page), []);
  await page.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('button', { name: /^Badge of / }).first().click();
  await page.locator('#badge-dialog img.badge').waitFor();
  assert.deepEqual(await violations(page), []);
  await page.getByRole('button', { name: 'Close' }).click();
  await page.getByRole('link', { name: 'On site' }).click();
  await page.locator('#onsite-list tbody tr').first().waitFor();
  assert.deepEqual(await violations(page), []);
  await page.close();
});

test('the approval page, before and after the approval', async () => {
  const { body: { token } } = await callApi(stack.url, { operation: 'getToken', username: 'guest', password: '' });
  const filed = await callApi(stack.url, {
    operation: 'newVisitorRequest', token, firstName: 'Ida', lastName: 'Berg', company: 'Fabrikam',
    email: 'ida.berg@visitors.test', fromDateTimeValid: '', toDateTimeValid: '',
  });
  assert.equal(filed.status, 200, JSON.stringify(filed.body));
  const page = await browser.context.newPage();
  await page.goto(`${stack.url}/admin?rid=${filed.body.rid}`);
  await page.getByLabel('User name').fill(stack.admin.user);
  await page.getByLabel('Password').fill(stack.admin.password);
  await page.getByRole('button', { name: 'Log in' }).click();
  await page.getByRole('heading', { name: 'Visitor request of Ida Berg' }).waitFor();
  assert.deepEqual(await violations(page), []);
  await drawSignature(page, '#host-signature');
  await page.getByRole('button', { name: 'Approve and create the visitor' }).click();
  await page.locator('#request-badge img.badge').waitFor();
  assert.deepEqual(await violations(page), []);
  await page.close();
});
