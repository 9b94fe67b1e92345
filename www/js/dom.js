// Small helpers for building the page. Text from the server or from visitors
// always goes into the page as text nodes, never as markup.

// h('p', {class: 'x', onclick: f}, 'text', child, ...) makes an element.
export function h(tag, attributes = {}, ...children) {
  const element = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') {
      element.addEventListener(name.slice(2), value);
    } else if (name === 'dataset') {
      Object.assign(element.dataset, value);
    } else {
      element.setAttribute(name, value === true ? '' : String(value));
    }
  }
  append(element, children);
  return element;
}

function append(element, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(element, child);
    else element.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export const $ = (selector, root = document) => root.querySelector(selector);

const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;

// An <img> of base64 PNG text, or null when there is no usable image text.
export function imageOf(base64, alt, className = undefined) {
  if (typeof base64 !== 'string' || base64.length === 0 || !BASE64.test(base64.trim())) return null;
  return h('img', { src: `data:image/png;base64,${base64.trim()}`, alt, class: className });
}

// A date-time text (ISO 8601) or seconds since 1970 as local date and time.
export function localTime(value) {
  if (value === null || value === undefined || value === '') return '–';
  const date = typeof value === 'number' || /^\d+$/.test(String(value))
    ? new Date(Number(value) * 1000)
    : new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

// Shows a message in a live region; kind is 'error', 'ok' or 'info'.
export function say(region, text, kind = 'info', detail = '') {
  region.replaceChildren();
  region.className = `message ${kind}`;
  if (!text) {
    region.hidden = true;
    return;
  }
  region.hidden = false;
  region.append(h('span', {}, text));
  if (detail) region.append(h('span', { class: 'detail' }, ` (${detail})`));
}

// Fills `node` with Previous / Page n / Next for a list shown `pageSize` at a
// time from `offset`; `shown` rows came back (fewer than a page: the last).
// go(offset) loads another page.
export function pager(node, { offset, pageSize, shown, go }) {
  const previous = h('button', { type: 'button', class: 'small', onclick: () => go(Math.max(0, offset - pageSize)) },
    '← Previous');
  const next = h('button', { type: 'button', class: 'small', onclick: () => go(offset + pageSize) }, 'Next →');
  previous.disabled = offset === 0;
  next.disabled = shown < pageSize;
  node.replaceChildren(previous, h('span', { 'aria-live': 'polite' }, `Page ${Math.floor(offset / pageSize) + 1}`), next);
}
