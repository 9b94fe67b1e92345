// The administrators' console: login, the sections, and the approval page
// that the link in the notification mail opens (admin?rid=...).

import { $, say } from './dom.js';
import { plainWords } from './messages.js';
import { Session } from './session.js';
import { RequestsView, RequestView } from './admin_requests.js';
import { VisitorsView } from './admin_visitors.js';
import { SiteView } from './admin_site.js';

const VIEWS = ['login', 'requests', 'request', 'visitors', 'site'];

const session = new Session({
  storageKey: 'visitor-console-session',
  onEnded: (error) => showLogin(plainWords(error).text),
});

const views = {
  requests: new RequestsView(session),
  request: new RequestView(session),
  visitors: new VisitorsView(session),
  site: new SiteView(session),
};

function showOnly(name) {
  for (const view of VIEWS) $(`#${view}-view`).hidden = view !== name;
  const loggedIn = name !== 'login';
  $('#tabs').hidden = !loggedIn;
  $('#who').hidden = !loggedIn;
  $('#who-name').textContent = session.user;
  for (const link of document.querySelectorAll('#tabs a')) {
    const current = link.dataset.view === name || (name === 'request' && link.dataset.view === 'requests');
    if (current) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
}

// Which section the address asks for.
function wanted() {
  const url = new URL(window.location.href);
  const rid = url.searchParams.get('rid');
  const hash = url.hash.replace('#', '');
  if (hash && views[hash] && hash !== 'request') return { name: hash };
  if (rid) return { name: 'request', rid };
  return { name: 'requests' };
}

function route() {
  if (!session.active) {
    showLogin('');
    return;
  }
  const { name, rid } = wanted();
  showOnly(name);
  say($('#notice'), '');
  views[name].show({ rid });
}

// The login page. The section that was open stays as it was underneath and
// comes back after the login, with everything typed into it.
function showLogin(message) {
  showOnly('login');
  say($('#login-message'), message, 'error');
  $('#login-password').value = '';
  $('#login-user').value = session.user || $('#login-user').value;
  ($('#login-user').value ? $('#login-password') : $('#login-user')).focus();
}

$('#login-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const username = $('#login-user').value.trim();
  const password = $('#login-password').value;
  if (!username || !password) {
    say($('#login-message'), 'Please enter your user name and password.', 'error');
    return;
  }
  const button = $('#login-button');
  button.disabled = true;
  try {
    await session.login(username, password);
    say($('#login-message'), '');
    route();
  } catch (error) {
    say($('#login-message'), plainWords(error).text, 'error', error.message);
    $('#login-password').select();
  } finally {
    button.disabled = false;
  }
});

$('#logout').addEventListener('click', () => {
  session.logout();
  session.user = '';
  $('#login-user').value = '';
  for (const view of Object.values(views)) view.reset?.();
  const url = new URL(window.location.href);
  url.search = '';
  url.hash = '';
  history.replaceState(null, '', url);
  showLogin('');
  say($('#login-message'), 'You have logged out.', 'ok');
});

$('#tabs').addEventListener('click', (event) => {
  const link = event.target.closest('a[data-view]');
  if (!link) return;
  event.preventDefault();
  const url = new URL(window.location.href);
  url.search = '';
  url.hash = link.dataset.view;
  history.pushState(null, '', url);
  route();
});

// Opening a request from the list.
export function openRequest(rid) {
  const url = new URL(window.location.href);
  url.search = `?rid=${encodeURIComponent(rid)}`;
  url.hash = '';
  history.pushState(null, '', url);
  route();
}
views.requests.onOpen = openRequest;
$('#back-to-requests').addEventListener('click', (event) => {
  event.preventDefault();
  const url = new URL(window.location.href);
  url.search = '';
  url.hash = 'requests';
  history.pushState(null, '', url);
  route();
});

window.addEventListener('popstate', route);
window.addEventListener('hashchange', route);
route();
