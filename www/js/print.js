// Printing one part of the page: the content is put in a print area (the only
// thing the print styles show) with its own page size, printed, and removed.

import { h } from './dom.js';

export const BADGE_PAGE = '@page { size: 53.98mm 85.6mm; margin: 0; }';
export const LIST_PAGE = '@page { size: A4 portrait; margin: 14mm; }';

export function printOnly(content, pageRule) {
  const area = h('div', { class: 'print-area print-only' }, content);
  const style = h('style', { class: 'print-page' }, pageRule);
  document.head.append(style);
  document.body.append(area);
  let done = false;
  const cleanup = () => {
    if (done) return;
    done = true;
    area.remove();
    style.remove();
    window.removeEventListener('afterprint', cleanup);
  };
  window.addEventListener('afterprint', cleanup);
  window.print();
  // Browsers that return from print() without an afterprint event.
  setTimeout(cleanup, 1000);
}
