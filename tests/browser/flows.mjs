// Steps that several browser tests and the screenshot script share.

// Draws a signature-like stroke across a signature pad with the mouse.
export async function drawSignature(page, selector) {
  const box = await page.locator(selector).boundingBox();
  await page.mouse.move(box.x + box.width * 0.08, box.y + box.height * 0.6);
  await page.mouse.down();
  for (let i = 1; i <= 40; i += 1) {
    const x = box.x + box.width * (0.08 + i * 0.02);
    const y = box.y + box.height * (0.55 + 0.25 * Math.sin(i / 2.5) * Math.cos(i / 7));
    await page.mouse.move(x, y);
  }
  await page.mouse.up();
}

// Fills the kiosk form (camera photo, agreement, drawn signature).
export async function fillKiosk(page, visitor) {
  await page.getByText('Ready').waitFor();
  await page.getByLabel('First name').fill(visitor.firstName);
  await page.getByLabel('Last name').fill(visitor.lastName);
  await page.getByLabel('Company').fill(visitor.company);
  await page.getByLabel('E-mail address').fill(visitor.email);
  await page.getByRole('button', { name: 'Take photo' }).click();
  await page.locator('#photo-preview').waitFor();
  await page.getByLabel('I have read the confidentiality agreement and I agree to it.').check();
  await drawSignature(page, '#signature');
}

export async function logInConsole(page, admin) {
  await page.getByLabel('User name').fill(admin.user);
  await page.getByLabel('Password').fill(admin.password);
  await page.getByRole('button', { name: 'Log in' }).click();
}

// The approval link in a notification mail's HTML part.
export function approvalLink(html) {
  const match = /href='([^']*\/admin\?rid=[^']*)'/.exec(html);
  return match ? match[1] : null;
}
