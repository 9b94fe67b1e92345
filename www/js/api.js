// Calls on the server's JSON API (POST /api) and the reading of its replies.
// Every failure, the network's included, reaches the caller as an ApiError.

const REPLY_TIMEOUT_MS = 60000;

// A failed call: `status` is the HTTP status (0 when no reply came) and
// `message` the server's errorMessage, which starts with its category word.
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
  }

  get category() {
    const match = /^([A-Za-z]+)(:|$)/.exec(this.message);
    return match ? match[1] : '';
  }

  // The message without its category prefix.
  get detail() {
    return this.message.replace(/^[A-Za-z]+: /, '');
  }
}

const STRING = /"[^"\\]*(?:\\.[^"\\]*)*"/y;
const NUMBER = /-?\d+(\.\d+)?([eE][+-]?\d+)?/y;

// JSON.parse, except that whole numbers too large for a double (request uids
// have up to 20 digits) come back as text holding their exact digits.
export function parseExactJson(text) {
  let out = '';
  let copied = 0;
  let i = 0;
  while (i < text.length) {
    const c = text.charCodeAt(i);
    if (c === 34 /* " */) {
      STRING.lastIndex = i;
      if (!STRING.test(text)) break; // unterminated: JSON.parse reports it
      i = STRING.lastIndex;
    } else if (c === 45 /* - */ || (c >= 48 && c <= 57)) {
      NUMBER.lastIndex = i;
      const match = NUMBER.exec(text);
      if (!match) break;
      const literal = match[0];
      if (!match[1] && !match[2] && !Number.isSafeInteger(Number(literal))) {
        out += text.slice(copied, i) + '"' + literal + '"';
        copied = i + literal.length;
      }
      i += literal.length;
    } else {
      i += 1;
    }
  }
  return JSON.parse(out + text.slice(copied));
}

// Runs `operation` with `fields` (and the session token when one is given).
// Resolves to the reply's JSON value, or null for an empty reply.
export async function callApi(operation, fields = {}, token = undefined) {
  const body = { operation };
  if (token !== undefined) body.token = token;
  Object.assign(body, fields);
  let response;
  let text;
  try {
    response = await fetch('/api', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body),
      signal: AbortSignal.timeout(REPLY_TIMEOUT_MS),
    });
    text = await response.text();
  } catch (error) {
    const what = error && error.name === 'TimeoutError' ? 'Timeout' : 'Network';
    throw new ApiError(0, `${what}: ${error && error.message ? error.message : error}`);
  }
  if (response.ok) {
    if (text === '') return null;
    try {
      return parseExactJson(text);
    } catch {
      throw new ApiError(response.status, 'BadReply: the server sent a reply that is not JSON');
    }
  }
  let message = `HTTP ${response.status}`;
  try {
    const reply = JSON.parse(text);
    if (reply && typeof reply.errorMessage === 'string') message = reply.errorMessage;
  } catch {
    // An error page that is not JSON: the status says enough.
  }
  throw new ApiError(response.status, message);
}
