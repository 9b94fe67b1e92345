// A logged-in session: its token, when it was issued, and its renewal before
// the server's age limit (59 minutes). The console keeps it in the tab's
// sessionStorage only; the kiosk keeps it in memory.

import { ApiError, callApi } from './api.js';

export const MAX_AGE_MS = 59 * 60 * 1000;
export const RENEW_AFTER_MS = 45 * 60 * 1000;

// 401 replies that mean the token itself is no longer good.
const ENDS_SESSION = /Token Expired|Token Rejected|Corrupt Token|Empty Token|Missing Token/;

export class Session {
  // storageKey: a sessionStorage key, or null to keep the token in memory.
  // onEnded(error): called when the session ends other than by logout.
  constructor({ storageKey = null, onEnded = () => {}, onRenewed = () => {} } = {}) {
    this.storageKey = storageKey;
    this.onEnded = onEnded;
    this.onRenewed = onRenewed;
    this.token = null;
    this.issuedAt = 0;
    this.user = '';
    this.timer = null;
    this.renewing = null;
    this.restore();
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'visible') this.check();
    });
  }

  get active() {
    return this.token !== null && Date.now() - this.issuedAt < MAX_AGE_MS;
  }

  restore() {
    if (!this.storageKey) return;
    try {
      const saved = JSON.parse(sessionStorage.getItem(this.storageKey) || 'null');
      if (saved && typeof saved.token === 'string' && saved.token.split('.').length === 3 &&
          typeof saved.issuedAt === 'number' && Date.now() - saved.issuedAt < MAX_AGE_MS) {
        this.token = saved.token;
        this.issuedAt = saved.issuedAt;
        this.user = typeof saved.user === 'string' ? saved.user : '';
        this.schedule();
      } else {
        sessionStorage.removeItem(this.storageKey);
      }
    } catch {
      sessionStorage.removeItem(this.storageKey);
    }
  }

  keep(token, user) {
    this.token = token;
    this.issuedAt = Date.now();
    this.user = user;
    if (this.storageKey) {
      sessionStorage.setItem(this.storageKey, JSON.stringify({ token, issuedAt: this.issuedAt, user }));
    }
    this.schedule();
  }

  async login(username, password) {
    const reply = await callApi('getToken', { username, password });
    if (!reply || typeof reply.token !== 'string') throw new ApiError(0, 'BadReply: no token in the reply');
    this.keep(reply.token, username);
  }

  logout() {
    clearTimeout(this.timer);
    this.timer = null;
    this.token = null;
    this.issuedAt = 0;
    if (this.storageKey) sessionStorage.removeItem(this.storageKey);
  }

  end(error) {
    this.logout();
    this.onEnded(error);
  }

  schedule() {
    clearTimeout(this.timer);
    const wait = Math.max(0, RENEW_AFTER_MS - (Date.now() - this.issuedAt));
    this.timer = setTimeout(() => this.renew().catch(() => {}), wait);
  }

  // After the tab slept (timers stop on some tablets), renew or end at once.
  check() {
    if (this.token === null) return;
    const age = Date.now() - this.issuedAt;
    if (age >= MAX_AGE_MS) this.end(new ApiError(401, 'Unauthorized: Token Expired'));
    else if (age >= RENEW_AFTER_MS) this.renew().catch(() => {});
  }

  async renew() {
    if (this.renewing) return this.renewing;
    this.renewing = (async () => {
      try {
        const reply = await callApi('renewToken', {}, this.token);
        this.keep(reply.token, this.user);
        this.onRenewed();
      } catch (error) {
        if (error instanceof ApiError && error.status === 401) this.end(error);
        else this.retryLater();
        throw error;
      } finally {
        this.renewing = null;
      }
    })();
    return this.renewing;
  }

  // A renewal that failed for a passing reason (network, busy server) is
  // tried again a minute later, as long as the token is still good.
  retryLater() {
    clearTimeout(this.timer);
    const left = MAX_AGE_MS - (Date.now() - this.issuedAt);
    if (left <= 0) {
      this.end(new ApiError(401, 'Unauthorized: Token Expired'));
      return;
    }
    this.timer = setTimeout(() => this.renew().catch(() => {}), Math.min(60000, left));
  }

  // Runs an operation with the session's token. A reply that says the token
  // is no longer good ends the session (onEnded) and is rethrown.
  async call(operation, fields = {}) {
    if (!this.active) {
      const error = new ApiError(401, 'Unauthorized: Token Expired');
      if (this.token !== null) this.end(error);
      throw error;
    }
    try {
      return await callApi(operation, fields, this.token);
    } catch (error) {
      if (error instanceof ApiError && error.status === 401 && ENDS_SESSION.test(error.message)) this.end(error);
      throw error;
    }
  }
}
