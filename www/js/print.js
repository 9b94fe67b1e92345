// Printing one part of the page: the content is put in a print area (the only
// thing the print styles show) with its own page size, printed, and removed.

import { h } from './dom.js';

export const BADGE_PAGE = '@page { size: 53.98mm 85.6mm; margin: 0; }';
export const LIST_PAGE = '@page { size: A4 portrait; margin: 14mm; }';

export function printOnly(content, pageRule) {
  // A print area left by a browser that sent no afterprint event goes first;
  // on screen it was never visible.
  for (const old of document.querySelectorAll('.print-area, style.print-page')) old.remove();
  const area = h('div', { class: 'print-area print-only' }, content);
  const style = h('style', { class: 'print-page' }, pageRule);
  document.head.append(style);
  document.body.append(area);
  window.addEventListener('afterprint', () => {
    area.remove();
    style.remove();
  }, { once: true });
  window.print();
}
