// Visitor requests in the console: the list, newest first, and the approval
// page of one request (create the cardholder, record the signatures, show,
// print and mail the badge).

import { showBadge } from './badge.js';
import { endOfDay, fromInput, inputValue, withOffset } from './dates.js';
import { $, h, imageOf, localTime, say } from './dom.js';
import { plainWords } from './messages.js';
import { SignaturePad } from './signature_pad.js';

const COLUMNS = ['uid', 'timestamp', 'firstName', 'lastName', 'company', 'email', 'photo', 'signature'];

// One stored request as an object with its request id, whether the store
// sent it as an array of column values or as an object.
export function normaliseRequest(item) {
  const request = Array.isArray(item)
    ? Object.fromEntries(COLUMNS.map((column, i) => [column, item[i]]))
    : { ...item };
  request.rid = `${request.uid}-${request.timestamp}`;
  return request;
}

const fullName = (r) => [r.firstName, r.lastName].filter(Boolean).join(' ');

export class RequestsView {
  constructor(session) {
    this.session = session;
    this.onOpen = () => {};
    $('#requests-refresh').addEventListener('click', () => this.load());
  }

  show() {
    this.load();
  }

  async load() {
    const message = $('#requests-message');
    const list = $('#requests-list');
    say(message, 'Loading the requests…', 'info');
    try {
      const reply = await this.session.call('getVisitorRequests');
      const requests = (Array.isArray(reply) ? reply : []).map(normaliseRequest)
        .sort((a, b) => Number(b.timestamp) - Number(a.timestamp));
      say(message, '');
      list.replaceChildren(requests.length ? this.table(requests) : h('p', { class: 'empty' }, 'No visitor requests yet.'));
    } catch (error) {
      say(message, plainWords(error).text, 'error', error.message);
    }
  }

  table(requests) {
    return h('table', {},
      h('caption', { class: 'hint' }, `${requests.length} request${requests.length === 1 ? '' : 's'}, newest first`),
      h('thead', {}, h('tr', {},
        h('th', { scope: 'col' }, 'Photo'), h('th', { scope: 'col' }, 'Name'), h('th', { scope: 'col' }, 'Company'),
        h('th', { scope: 'col' }, 'E-mail'), h('th', { scope: 'col' }, 'Filed'), h('th', { scope: 'col' }, 'Request'))),
      h('tbody', {}, requests.map((r) => h('tr', {},
        h('td', {}, imageOf(r.photo, `Photo of ${fullName(r)}`, 'thumb') || '–'),
        h('td', {}, fullName(r)),
        h('td', {}, r.company || ''),
        h('td', {}, r.email || ''),
        h('td', {}, localTime(r.timestamp)),
        h('td', {}, h('button', {
          type: 'button', class: 'small', 'aria-label': `Open the request of ${fullName(r)}`,
          onclick: () => this.onOpen(r.rid),
        }, 'Open'))))));
  }
}

export class RequestView {
  constructor(session) {
    this.session = session;
    this.rid = null;
    this.request = null;
    this.uid = null;
    this.signed = false;
    this.pad = new SignaturePad($('#host-signature'), {
      onChange: (p) => { if (!p.isEmpty()) fieldError('hostSignature', ''); },
    });
    $('#host-clear').addEventListener('click', () => this.pad.clear());
    $('#host-type').addEventListener('click', () => this.pad.write(this.session.user));
    $('#approve-form').addEventListener('submit', (event) => {
      event.preventDefault();
      this.approve();
    });
  }

  reset() {
    this.rid = null;
  }

  // Opening the same request again (after a new login, say) keeps the page.
  show({ rid }) {
    if (rid === this.rid && this.request) return;
    this.load(rid);
  }

  async load(rid) {
    this.rid = rid;
    this.request = null;
    this.uid = null;
    this.signed = false;
    const message = $('#request-message');
    $('#request-title').textContent = `Visitor request ${rid}`;
    $('#request-body').hidden = true;
    $('#request-badge').hidden = true;
    say($('#approve-message'), '');
    $('#approve-steps').replaceChildren();
    say(message, 'Loading the request…', 'info');
    try {
      const [request, groups] = await Promise.all([
        this.session.call('getVisitorRequest', { rid }),
        this.session.call('getSecurityGroups'),
      ]);
      if (rid !== this.rid) return;
      this.request = normaliseRequest(request);
      say(message, '');
      this.render(groups);
    } catch (error) {
      if (rid !== this.rid) return;
      say(message, plainWords(error).text, 'error', error.message);
    }
  }

  render(groups) {
    const r = this.request;
    $('#request-title').textContent = `Visitor request of ${fullName(r)}`;
    $('#request-photo').replaceChildren(imageOf(r.photo, `Photo of ${fullName(r)}`, 'portrait') ||
      h('p', { class: 'hint' }, 'No photo was taken: the default photo will be used.'));
    const facts = [['Name', fullName(r)], ['Company', r.company || '–'], ['E-mail', r.email || '–'],
      ['Filed', localTime(r.timestamp)], ['Request number', this.rid]];
    $('#request-facts').replaceChildren(...facts.flatMap(([term, value]) => [h('dt', {}, term), h('dd', {}, value)]));
    $('#request-signature').replaceChildren(imageOf(r.signature, `Signature of ${fullName(r)}`, 'signature-image') ||
      h('p', { class: 'hint' }, 'No signature was given.'));

    const select = $('#group');
    const list = Array.isArray(groups) ? groups : [];
    select.replaceChildren(h('option', { value: '' }, 'Choose an access group'),
      ...list.map((g) => h('option', { value: g.uid }, g.name)));
    const visitorGroup = list.find((g) => /visitor/i.test(g.name || ''));
    if (visitorGroup) select.value = visitorGroup.uid;
    const now = new Date();
    now.setSeconds(0, 0);
    $('#from').value = inputValue(now);
    $('#to').value = inputValue(endOfDay(now));
    $('#cardCode').value = '';
    $('#nda-agreed').checked = true;
    this.pad.clear();
    this.lock(false);
    $('#approve-button').textContent = 'Approve and create the visitor';
    $('#approve-button').hidden = false;
    $('#request-body').hidden = false;
  }

  lock(locked) {
    for (const id of ['group', 'from', 'to', 'cardCode']) $(`#${id}`).disabled = locked;
  }

  check() {
    const problems = [];
    const from = fromInput($('#from').value);
    const to = fromInput($('#to').value);
    if (!$('#group').value) problems.push(['group', 'Please choose an access group.']);
    if (!from) problems.push(['from', 'Please give the start of the visit.']);
    if (!to) problems.push(['to', 'Please give the end of the visit.']);
    else if (from && to <= from) problems.push(['to', 'The end of the visit must come after its start.']);
    const code = $('#cardCode').value.trim();
    if (code && !/^[0-9A-Fa-f]{8}$/.test(code)) {
      problems.push(['cardCode', 'A card code has exactly 8 hexadecimal digits (0-9, A-F).']);
    }
    if (this.pad.isEmpty()) problems.push(['hostSignature', 'Please sign as the host.']);
    return { problems, from, to, code };
  }

  step(text, state) {
    const steps = $('#approve-steps');
    let item = [...steps.children].find((li) => li.dataset.step === text);
    if (!item) {
      item = h('li', { dataset: { step: text } });
      steps.append(item);
    }
    item.textContent = `${text}: ${state}`;
  }

  async approve() {
    const r = this.request;
    if (!r) return;
    for (const name of ['group', 'from', 'to', 'cardCode', 'hostSignature']) fieldError(name, '');
    const message = $('#approve-message');
    say(message, '');
    const { problems, from, to, code } = this.check();
    // Once the cardholder exists only the signature step can still fail.
    const relevant = this.uid ? problems.filter(([name]) => name === 'hostSignature') : problems;
    if (relevant.length) {
      for (const [name, text] of relevant) fieldError(name, text);
      const first = relevant[0][0];
      if (first === 'hostSignature') $('#host-signature').scrollIntoView({ block: 'center' });
      else $(`#${first}`).focus();
      return;
    }
    const button = $('#approve-button');
    button.disabled = true;
    try {
      if (!this.uid) {
        this.step('Create the visitor', 'working…');
        const fields = {
          firstName: r.firstName,
          lastName: r.lastName,
          company: r.company ?? '',
          email: r.email ?? '',
          fromDateTimeValid: withOffset(from),
          toDateTimeValid: withOffset(to),
          photo: r.photo || '',
          securityGroupUID: $('#group').value,
        };
        if (code) fields.cardCode = code;
        const reply = await this.session.call('createCardHolder', fields);
        this.uid = reply.cardholderUID;
        this.lock(true);
        this.step('Create the visitor', 'done');
      }
      if (!this.signed) {
        this.step('Record the signatures and the agreement', 'working…');
        await this.session.call('updateCardHolderSignatures', {
          uid: this.uid,
          visitorSignature: r.signature || '',
          hostSignature: this.pad.toBase64(),
          ndaAgreed: $('#nda-agreed').checked,
        });
        this.signed = true;
        this.step('Record the signatures and the agreement', 'done');
      }
      button.hidden = true;
      say(message, `${fullName(r)} was approved.`, 'ok');
      $('#request-badge').hidden = false;
      await showBadge($('#request-badge-body'), this.session, { uid: this.uid, name: fullName(r), email: r.email });
      $('#request-badge').scrollIntoView({ block: 'start' });
    } catch (error) {
      const { text, field } = plainWords(error);
      if (field) fieldError(field, text);
      for (const li of $('#approve-steps').children) {
        if (li.textContent.endsWith('working…')) li.textContent = li.textContent.replace('working…', 'failed');
      }
      say(message, text, 'error', error.message);
      button.textContent = this.uid ? 'Try the remaining steps again' : 'Try again';
    } finally {
      button.disabled = false;
    }
  }
}

function fieldError(name, text) {
  const node = document.getElementById(`${name}-error`);
  if (node) node.textContent = text;
  const control = document.getElementById(name === 'hostSignature' ? 'host-signature' : name);
  if (control) {
    if (text) control.setAttribute('aria-invalid', 'true');
    else control.removeAttribute('aria-invalid');
  }
}
