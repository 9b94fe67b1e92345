// Visitors in the console: search with paging, lookup by e-mail, and per
// visitor the badge, mailing the badge, and deletion (after confirmation).

import { badgeDialog, mailBadge } from './badge.js';
import { $, h, imageOf, localTime, pager, say } from './dom.js';
import { plainWords } from './messages.js';

const PAGE_SIZE = 10;
// Columns left out on narrow screens (tablets held upright).
const OPTIONAL = new Set(['Photo', 'Valid from', 'Card']);
const EMAIL = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;

const nameOf = (v) => [v.firstName, v.lastName].filter(Boolean).join(' ');
const emailOf = (v) => (v.cardholderPersonalDetail && v.cardholderPersonalDetail.email) || '';
const companyOf = (v) => (v.cardholderPersonalDetail && v.cardholderPersonalDetail.company) || '';
const cardOf = (v) => (Array.isArray(v.cards) && v.cards[0] && v.cards[0].cardCode) || '';

// Asks a yes-or-no question in the confirmation dialog.
export function confirmDialog(title, text, okLabel) {
  const dialog = $('#confirm-dialog');
  $('#confirm-title').textContent = title;
  $('#confirm-text').textContent = text;
  $('#confirm-ok').textContent = okLabel;
  dialog.returnValue = '';
  dialog.showModal();
  $('#confirm-cancel').focus();
  return new Promise((resolve) => {
    dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
  });
}

export class VisitorsView {
  constructor(session) {
    this.session = session;
    this.phrase = '';
    this.offset = 0;
    this.mode = 'search';
    $('#search-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.phrase = $('#search').value.trim();
      this.offset = 0;
      this.search();
    });
    $('#lookup-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.lookup();
    });
  }

  show() {
    if (this.mode === 'search') this.search();
  }

  reset() {
    this.phrase = '';
    this.offset = 0;
    this.mode = 'search';
    $('#search').value = '';
    $('#lookup').value = '';
  }

  async search() {
    this.mode = 'search';
    const message = $('#visitors-message');
    say(message, 'Loading…', 'info');
    const fields = { offset: this.offset, limit: PAGE_SIZE };
    if (this.phrase) fields.searchPhrase = this.phrase;
    try {
      const visitors = await this.session.call('getCardHolders', fields);
      const found = Array.isArray(visitors) ? visitors : [];
      say(message, found.length || this.offset ? '' : (this.phrase ? `No visitor matches “${this.phrase}”.` : 'There are no visitors yet.'));
      this.render(found);
      this.pager(found.length);
    } catch (error) {
      say(message, plainWords(error).text, 'error', error.message);
    }
  }

  async lookup() {
    const email = $('#lookup').value.trim();
    const error = $('#lookup-error');
    error.textContent = '';
    $('#lookup').removeAttribute('aria-invalid');
    if (!EMAIL.test(email)) {
      error.textContent = 'Please enter an e-mail address, such as name@example.com.';
      $('#lookup').setAttribute('aria-invalid', 'true');
      $('#lookup').focus();
      return;
    }
    this.mode = 'lookup';
    const message = $('#visitors-message');
    say(message, 'Looking up…', 'info');
    $('#visitors-pager').replaceChildren();
    try {
      const visitor = await this.session.call('emailSearchCardHolder', { email });
      say(message, `The current visitor with the e-mail address ${email}:`, 'info');
      this.render([visitor]);
    } catch (failure) {
      this.render([]);
      say(message, plainWords(failure).text, failure.status === 404 ? 'info' : 'error', failure.message);
    }
  }

  render(visitors) {
    const list = $('#visitors-list');
    if (!visitors.length) {
      list.replaceChildren();
      return;
    }
    list.replaceChildren(h('table', {},
      h('thead', {}, h('tr', {},
        ['Photo', 'Name', 'Company', 'E-mail', 'Valid from', 'Valid until', 'Card', 'Actions']
          .map((title) => h('th', { scope: 'col', class: OPTIONAL.has(title) ? 'optional' : undefined }, title)))),
      h('tbody', {}, visitors.map((v) => this.row(v)))));
  }

  row(v) {
    const name = nameOf(v);
    const email = emailOf(v);
    const status = h('div', { class: 'message', role: 'status', hidden: true });
    const mail = h('button', { type: 'button', class: 'small', 'aria-label': `E-mail badge to ${name}` }, 'E-mail badge');
    mail.disabled = !email;
    mail.addEventListener('click', () => mailBadge(this.session, { uid: v.uid, name, email }, mail, status));
    return h('tr', {},
      h('td', { class: 'optional' }, imageOf(v.photo, `Photo of ${name}`, 'thumb') || '–'),
      h('td', {}, name),
      h('td', {}, companyOf(v)),
      h('td', {}, email),
      h('td', { class: 'when optional' }, localTime(v.fromDateValid)),
      h('td', { class: 'when' }, localTime(v.toDateValid)),
      h('td', { class: 'optional' }, cardOf(v)),
      h('td', {},
        h('div', { class: 'actions' },
          h('button', {
            type: 'button', class: 'small', 'aria-label': `Badge of ${name}`,
            onclick: () => badgeDialog(this.session, { uid: v.uid, name, email }),
          }, 'Badge'),
          mail,
          h('button', {
            type: 'button', class: 'small danger', 'aria-label': `Delete ${name}`,
            onclick: () => this.remove(v),
          }, 'Delete')),
        status));
  }

  pager(count) {
    pager($('#visitors-pager'), {
      offset: this.offset,
      pageSize: PAGE_SIZE,
      shown: count,
      go: (offset) => { this.offset = offset; this.search(); },
    });
  }

  async remove(v) {
    const name = nameOf(v);
    const sure = await confirmDialog(`Delete ${name}?`,
      `${name} is removed from the access-control system and the card ${cardOf(v) || ''} stops working. This cannot be undone.`,
      'Delete');
    if (!sure) return;
    const message = $('#visitors-message');
    try {
      await this.session.call('deleteCardHolder', { uid: v.uid });
      if (this.mode === 'search') await this.search();
      else this.render([]);
      say(message, `${name} was deleted.`, 'ok');
    } catch (error) {
      say(message, `${name} could not be deleted. ${plainWords(error).text}`, 'error', error.message);
    }
  }
}
