// The visitor kiosk: logs in as the guest by itself, takes the visitor's
// details, photo, agreement and signature, and files the sign-in request.

import { ApiError } from './api.js';
import { endOfDay, withOffset } from './dates.js';
import { $, h, say } from './dom.js';
import { plainWords } from './messages.js';
import { PhotoTaker } from './photo.js';
import { Session } from './session.js';
import { SignaturePad } from './signature_pad.js';

const CLEAR_AFTER_S = 20;
const RECONNECT_MS = 15000;
const EMAIL = /^[^\s@]+@[^\s@.]+(\.[^\s@.]+)+$/;
const FIELDS = ['firstName', 'lastName', 'company', 'email'];

const form = $('#request');
const formMessage = $('#form-message');
const service = $('#service');
const sendButton = $('#send');

const session = new Session({ onEnded: () => connect() });
let reconnectTimer = null;
let connecting = null;

// One login at a time; callers that come while one runs share it.
function connect() {
  if (!connecting) connecting = login().finally(() => { connecting = null; });
  return connecting;
}

async function login() {
  clearTimeout(reconnectTimer);
  try {
    await session.login('guest', '');
    service.textContent = 'Ready';
    service.className = 'service ok';
  } catch (error) {
    service.textContent = 'Not connected: please ask at reception. Trying again…';
    service.className = 'service error';
    reconnectTimer = setTimeout(connect, RECONNECT_MS);
    throw error;
  }
}

// --- Photo -----------------------------------------------------------------

const photo = new PhotoTaker({
  video: $('#camera'),
  preview: $('#photo-preview'),
  onChange: (base64) => {
    $('#camera').hidden = Boolean(base64) || !photo.hasCamera;
    $('#take-photo').hidden = Boolean(base64) || !photo.hasCamera;
    $('#retake-photo').hidden = !base64 || !photo.hasCamera;
    if (base64) fieldError('photo', '');
  },
  onCamera: (available) => {
    $('#camera').hidden = !available;
    $('#take-photo').hidden = !available;
    $('#photo-file').hidden = available;
  },
});

$('#take-photo').addEventListener('click', () => {
  if (!photo.capture()) fieldError('photo', 'The camera is not ready yet. Please try again.');
});
$('#retake-photo').addEventListener('click', () => photo.clear());
$('#photo-input').addEventListener('change', async (event) => {
  const [file] = event.target.files;
  if (!file) return;
  try {
    await photo.fromFile(file);
  } catch {
    photo.clear();
    fieldError('photo', 'That file is not a picture this device can read. Please choose another.');
  }
});

// --- Agreement and signature -------------------------------------------------

const pad = new SignaturePad($('#signature'), {
  onChange: (p) => { if (!p.isEmpty()) fieldError('signature', ''); },
});
$('#clear-signature').addEventListener('click', () => pad.clear());
$('#type-signature').addEventListener('click', () => {
  const name = `${$('#firstName').value.trim()} ${$('#lastName').value.trim()}`.trim();
  if (!name) {
    fieldError('signature', 'Please enter your name first.');
    $('#firstName').focus();
    return;
  }
  pad.write(name);
});
for (const name of FIELDS) form.elements[name].addEventListener('input', () => fieldError(name, ''));
$('#agree').addEventListener('change', (event) => { if (event.target.checked) fieldError('agree', ''); });

// The agreement is a page of the site (nda.html) that the site may edit. Only
// its text and a few plain elements are shown; nothing in it runs.
const AGREEMENT_TAGS = new Set(['H1', 'H2', 'H3', 'H4', 'P', 'UL', 'OL', 'LI', 'STRONG', 'B', 'EM', 'I', 'BR']);

function plainCopy(node) {
  if (node.nodeType === Node.TEXT_NODE) return document.createTextNode(node.textContent);
  if (node.nodeType !== Node.ELEMENT_NODE) return null;
  const children = [...node.childNodes].map(plainCopy).filter(Boolean);
  if (!AGREEMENT_TAGS.has(node.tagName)) return children.length ? h('span', {}, children) : null;
  return h(node.tagName.toLowerCase(), {}, children);
}

async function loadAgreement() {
  const box = $('#nda');
  try {
    const response = await fetch('nda.html', { cache: 'no-store' });
    if (!response.ok) throw new Error(`status ${response.status}`);
    const doc = new DOMParser().parseFromString(await response.text(), 'text/html');
    box.replaceChildren(...[...doc.body.childNodes].map(plainCopy).filter(Boolean));
  } catch {
    box.replaceChildren(h('p', {}, 'The agreement could not be loaded. Please ask at reception for a printed copy.'));
  }
}

// --- Checking and sending ----------------------------------------------------

function fieldError(name, text) {
  const node = document.getElementById(`${name}-error`);
  if (node) node.textContent = text;
  const input = { photo: 'photo-input', signature: 'signature' }[name] || name;
  const control = document.getElementById(input);
  if (control) {
    if (text) control.setAttribute('aria-invalid', 'true');
    else control.removeAttribute('aria-invalid');
  }
}

function values() {
  const v = Object.fromEntries(FIELDS.map((name) => [name, form.elements[name].value.trim()]));
  return v;
}

// The same rules as the server's, so most mistakes are shown before sending.
function check(v) {
  const problems = [];
  if (!v.firstName) problems.push(['firstName', 'Please enter your first name.']);
  if (!v.lastName) problems.push(['lastName', 'Please enter your last name.']);
  if (!EMAIL.test(v.email)) problems.push(['email', 'Please enter a valid e-mail address, such as name@example.com.']);
  if (!photo.base64) problems.push(['photo', 'Please take a photo.']);
  if (!$('#agree').checked) problems.push(['agree', 'Please read the agreement and tick the box to agree.']);
  if (pad.isEmpty()) problems.push(['signature', 'Please sign in the box.']);
  return problems;
}

const FOCUS = { photo: '#take-photo', agree: '#agree', signature: '#signature' };

function focusField(name) {
  let target = FOCUS[name] ? $(FOCUS[name]) : document.getElementById(name);
  if (name === 'photo' && (!target || target.hidden)) target = $('#photo-input');
  if (target && !target.hidden) {
    if (target.tagName === 'CANVAS') target.scrollIntoView({ block: 'center' });
    else target.focus();
  }
}

function clearErrors() {
  for (const name of [...FIELDS, 'photo', 'agree', 'signature']) fieldError(name, '');
  say(formMessage, '');
}

async function file(v) {
  const now = new Date();
  const fields = {
    ...v,
    fromDateTimeValid: withOffset(now),
    toDateTimeValid: withOffset(endOfDay(now)),
    photo: photo.base64,
    signature: pad.toBase64(),
  };
  try {
    if (!session.active) await connect();
    return await session.call('newVisitorRequest', fields);
  } catch (error) {
    // A token the server no longer takes: log in again and send once more.
    if (error instanceof ApiError && error.status === 401) {
      await connect();
      return session.call('newVisitorRequest', fields);
    }
    throw error;
  }
}

form.addEventListener('submit', async (event) => {
  event.preventDefault();
  clearErrors();
  const v = values();
  const problems = check(v);
  if (problems.length) {
    for (const [name, text] of problems) fieldError(name, text);
    say(formMessage, 'Please check the marked fields.', 'error');
    focusField(problems[0][0]);
    return;
  }
  sendButton.disabled = true;
  sendButton.textContent = 'Sending…';
  try {
    const reply = await file(v);
    showDone(v, reply && reply.rid !== undefined ? String(reply.rid) : '');
  } catch (error) {
    const { text, field } = /email fail/.test(error.message)
      ? { text: 'Your request was received, but our staff could not be told by e-mail. Please ask at reception.', field: null }
      : plainWords(error);
    if (field) fieldError(field, text);
    say(formMessage, text, 'error', error.message);
    formMessage.focus();
  } finally {
    sendButton.disabled = false;
    sendButton.textContent = 'Send my request';
  }
});

// --- Confirmation and clearing ---------------------------------------------

let countdown = null;

function showDone(v, rid) {
  photo.stop();
  form.hidden = true;
  $('#done-text').textContent = `${v.firstName}, your request has been sent. Our staff will be with you shortly.`;
  $('#done-rid').textContent = rid;
  const done = $('#done');
  done.hidden = false;
  done.focus();
  let left = CLEAR_AFTER_S;
  const tick = () => {
    $('#done-countdown').textContent = `This screen clears itself in ${left} seconds.`;
    if (left-- <= 0) startOver();
  };
  tick();
  countdown = setInterval(tick, 1000);
}

function startOver() {
  clearInterval(countdown);
  countdown = null;
  form.reset();
  clearErrors();
  pad.clear();
  photo.clear();
  $('#photo-input').value = '';
  $('#done').hidden = true;
  form.hidden = false;
  photo.start();
  $('#firstName').focus();
}

$('#done-again').addEventListener('click', startOver);

loadAgreement();
photo.start();
connect().catch(() => {});
