// Who is on site and who is off site: the counts, the paged lists, and a
// printable evacuation list of everyone on site.

import { $, h, localTime, pager, say } from './dom.js';
import { plainWords } from './messages.js';
import { LIST_PAGE, printOnly } from './print.js';

const PAGE_SIZE = 20;
const EVACUATION_PAGE = 200;
const EVACUATION_MAX_PAGES = 50;

const nameOf = (p) => [p.lastName, p.firstName].filter(Boolean).join(', ');
const areaOf = (p) => (p.insideArea && p.insideArea.name) || '–';

class PagedList {
  constructor(session, { operation, list, pages, empty }) {
    Object.assign(this, { session, operation, list: $(list), pagerNode: $(pages), empty });
    this.offset = 0;
  }

  async load() {
    const people = await this.session.call(this.operation, { offset: this.offset, count: PAGE_SIZE });
    const rows = Array.isArray(people) ? people : [];
    this.list.replaceChildren(rows.length || this.offset ? table(rows, false) : h('p', { class: 'empty' }, this.empty));
    this.pager(rows.length);
  }

  pager(count) {
    pager(this.pagerNode, {
      offset: this.offset,
      pageSize: PAGE_SIZE,
      shown: count,
      go: (offset) => {
        this.offset = offset;
        this.load().catch((error) => say($('#site-message'), plainWords(error).text, 'error', error.message));
      },
    });
  }
}

function table(people, forEvacuation) {
  const head = forEvacuation ? ['#', 'Name', 'Area', 'Last pass', 'Accounted for'] : ['Name', 'Area', 'Last pass'];
  return h('table', {},
    h('thead', {}, h('tr', {}, head.map((title) => h('th', { scope: 'col' }, title)))),
    h('tbody', {}, people.map((p, i) => h('tr', {},
      forEvacuation ? h('td', {}, String(i + 1)) : null,
      h('td', {}, nameOf(p)),
      h('td', {}, areaOf(p)),
      h('td', {}, localTime(p.lastPassDate)),
      forEvacuation ? h('td', {}, h('span', { class: 'tick' })) : null))));
}

export class SiteView {
  constructor(session) {
    this.session = session;
    this.onsite = new PagedList(session, {
      operation: 'getOnsiteCardholders', list: '#onsite-list', pages: '#onsite-pager', empty: 'Nobody is on site.',
    });
    this.offsite = new PagedList(session, {
      operation: 'getOffsiteCardholders', list: '#offsite-list', pages: '#offsite-pager', empty: 'Nobody is off site.',
    });
    $('#site-refresh').addEventListener('click', () => this.show());
    $('#evacuation').addEventListener('click', () => this.evacuation());
  }

  reset() {
    this.onsite.offset = 0;
    this.offsite.offset = 0;
  }

  async show() {
    const message = $('#site-message');
    say(message, 'Loading…', 'info');
    try {
      const [on, off] = await Promise.all([
        this.session.call('getOnsiteCount'),
        this.session.call('getOffsiteCount'),
        this.onsite.load(),
        this.offsite.load(),
      ]);
      $('#onsite-count').textContent = String(on.count);
      $('#offsite-count').textContent = String(off.count);
      say(message, '');
    } catch (error) {
      say(message, plainWords(error).text, 'error', error.message);
    }
  }

  // Everyone on site, fetched page by page, printed as one list.
  async evacuation() {
    const message = $('#site-message');
    const button = $('#evacuation');
    button.disabled = true;
    say(message, 'Preparing the evacuation list…', 'info');
    try {
      const everyone = [];
      for (let page = 0; page < EVACUATION_MAX_PAGES; page += 1) {
        const people = await this.session.call('getOnsiteCardholders',
          { offset: page * EVACUATION_PAGE, count: EVACUATION_PAGE });
        if (!Array.isArray(people)) break;
        everyone.push(...people);
        if (people.length < EVACUATION_PAGE) break;
      }
      everyone.sort((a, b) => nameOf(a).localeCompare(nameOf(b)));
      say(message, '');
      printOnly([
        h('h1', {}, 'Evacuation list'),
        h('p', {}, `${everyone.length} ${everyone.length === 1 ? 'person' : 'people'} on site at ${localTime(new Date().toISOString())}.`),
        table(everyone, true),
      ], LIST_PAGE);
    } catch (error) {
      say(message, `The evacuation list could not be made. ${plainWords(error).text}`, 'error', error.message);
    } finally {
      button.disabled = false;
    }
  }
}
