// A visitor's badge in the console: fetched as a PNG, shown, printed at card
// size, and mailed to the visitor as a PDF card.

import { $, h, say } from './dom.js';
import { plainWords } from './messages.js';
import { BADGE_PAGE, printOnly } from './print.js';

// Fills `container` with the badge of cardholder `uid` and its buttons.
// `name` and `email` are for the texts; `session` runs the operations.
export async function showBadge(container, session, { uid, name, email }) {
  const status = h('div', { class: 'message info', role: 'status' }, 'Loading the badge…');
  container.replaceChildren(status);
  let reply;
  try {
    reply = await session.call('genCardHolderQR', { uid });
  } catch (error) {
    const { text } = plainWords(error);
    say(status, `The badge could not be made. ${text}`, 'error', error.message);
    status.setAttribute('role', 'alert');
    container.append(h('button', {
      type: 'button', onclick: () => showBadge(container, session, { uid, name, email }),
    }, 'Try the badge again'));
    return null;
  }
  const image = h('img', {
    class: 'badge',
    src: `data:image/png;base64,${reply.qr}`,
    alt: `Visitor badge of ${name}${reply.cardCode ? `, card code ${reply.cardCode}` : ''}`,
  });
  const mailStatus = h('div', { class: 'message', role: 'status', hidden: true });
  const mailButton = h('button', { type: 'button' }, 'E-mail the badge');
  mailButton.addEventListener('click', () => mailBadge(session, { uid, name, email }, mailButton, mailStatus));
  const printButton = h('button', { type: 'button', class: 'primary' }, 'Print the badge');
  printButton.addEventListener('click', () => printOnly(image.cloneNode(), BADGE_PAGE));
  container.replaceChildren(h('div', { class: 'badge-view' }, image, h('div', {},
    h('p', {}, 'Card code: ', h('strong', {}, reply.cardCode || '–')),
    h('div', { class: 'actions' }, printButton, mailButton),
    email ? h('p', { class: 'hint' }, `The badge is mailed to ${email} as a PDF card.`)
      : h('p', { class: 'hint' }, 'This visitor has no e-mail address: the badge cannot be mailed.'),
    mailStatus)));
  if (!email) mailButton.disabled = true;
  return reply;
}

export async function mailBadge(session, { uid, name, email }, button, status) {
  button.disabled = true;
  say(status, `Sending the badge to ${email}…`, 'info');
  try {
    await session.call('emailCardHolder', { uid });
    say(status, `The badge was sent to ${email}.`, 'ok');
  } catch (error) {
    const { text } = plainWords(error);
    say(status, `The badge of ${name} could not be sent. ${text}`, 'error', error.message);
  } finally {
    button.disabled = false;
  }
}

// The badge in a dialog (from the visitor list).
export function badgeDialog(session, visitor) {
  const dialog = $('#badge-dialog');
  $('#badge-dialog-title').textContent = `Badge of ${visitor.name}`;
  dialog.showModal();
  return showBadge($('#badge-dialog-body'), session, visitor);
}
