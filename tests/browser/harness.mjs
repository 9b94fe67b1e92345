// Starts the real parts for the browser tests: the Castwell stand-in with the
// demo data, a STARTTLS mail catcher with a throwaway CA, the visitor server
// on the local request store in a temporary program directory, and headless
// Chromium. Every child is stopped by its own PID.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SOURCE = process.env.KRL_SOURCE_DIR || path.resolve(here, '../..');
export const BUILD = process.env.KRL_BUILD_DIR || path.join(SOURCE, 'build-test');
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const START_TIMEOUT_MS = 30000;

let playwright;
try {
  playwright = await import('playwright-core');
} catch {
  throw new Error('playwright-core is missing: run scripts/install-deps --test (npm ci in tests/browser)');
}

export function tempDir(name) {
  return fs.mkdtempSync(path.join(os.tmpdir(), `krl-browser-${name}-`));
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A child process whose output is kept, waited on for a line, and stopped.
export class Child {
  constructor(command, args, options = {}) {
    this.name = path.basename(command);
    this.out = '';
    this.err = '';
    this.process = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((resolve) => this.process.once('exit', (code, signal) => resolve({ code, signal })));
    this.all = '';
    this.process.stdout.on('data', (chunk) => { this.out += chunk; this.all += chunk; });
    this.process.stderr.on('data', (chunk) => { this.err += chunk; this.all += chunk; });
  }

  async waitFor(pattern, stream = 'out', timeout = START_TIMEOUT_MS) {
    const deadline = Date.now() + timeout;
    let exited = false;
    this.exited.then(() => { exited = true; });
    while (Date.now() < deadline) {
      const match = pattern.exec(this[stream]);
      if (match) return match;
      if (exited) break;
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    throw new Error(`${this.name} did not say ${pattern}:\n${this.out}\n${this.err}`);
  }

  async stop() {
    if (this.process.exitCode !== null || this.process.signalCode !== null) return;
    this.process.kill('SIGTERM');
    const timer = setTimeout(() => this.process.kill('SIGKILL'), 5000);
    await this.exited;
    clearTimeout(timer);
  }
}

async function json(port, method, target, body) {
  const response = await fetch(`http://127.0.0.1:${port}${target}`, {
    method,
    headers: body ? { 'Content-Type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

// The Castwell stand-in with the demo data and the given accounts.
export async function startCastwell({ accounts }) {
  const args = ['--port', '0', '--data', path.join(SOURCE, 'tools/castwell_sim/demo_data.json')];
  for (const [user, password] of Object.entries(accounts)) args.push('--account', `${user}:${password}`);
  const child = new Child(path.join(BUILD, 'castwell-sim'), args);
  const [, port] = await child.waitFor(/listening on port (\d+)/);
  return {
    child,
    port: Number(port),
    url: `http://127.0.0.1:${port}`,
    fault: (spec) => json(port, 'POST', '/_sim/fault', spec),
    clearFaults: () => json(port, 'DELETE', '/_sim/fault'),
    clearRequests: () => json(port, 'DELETE', '/_sim/requests'),
    requests: async () => (await json(port, 'GET', '/_sim/requests')).body,
  };
}

// A throwaway CA and a certificate for 127.0.0.1 and localhost signed by it.
function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  run('req', '-x509', ...ec, '-days', '2', '-subj', '/CN=Throwaway test CA', '-keyout', 'ca.key', '-out', 'ca.pem');
  run('req', '-new', ...ec, '-subj', '/CN=localhost', '-keyout', 'server.key', '-out', 'server.csr');
  fs.writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'server.ext', '-out', 'server.pem');
}

// The STARTTLS mail catcher; each received mail is a file in `out`.
export async function startMail({ refuse = [] } = {}) {
  const dir = tempDir('mail');
  makeCertificates(dir);
  const out = path.join(dir, 'mail');
  fs.mkdirSync(out);
  const account = { user: 'mailer@visitors.test', password: 'catcher-pw-0123' };
  const child = new Child('/usr/bin/python3', [path.join(SOURCE, 'tests/support/smtp_catcher.py'),
    '--cert', path.join(dir, 'server.pem'), '--key', path.join(dir, 'server.key'), '--out', out,
    '--account', `${account.user}:${account.password}`, ...refuse.flatMap((address) => ['--refuse', address])]);
  const [, port] = await child.waitFor(/listening on port (\d+)/);
  const messages = () => fs.readdirSync(out).filter((f) => f.endsWith('.json')).sort()
    .map((f) => JSON.parse(fs.readFileSync(path.join(out, f), 'utf8')));
  return {
    child,
    dir,
    port: Number(port),
    caFile: path.join(dir, 'ca.pem'),
    account,
    messages,
    async waitFor(count, timeout = 15000) {
      const deadline = Date.now() + timeout;
      while (Date.now() < deadline) {
        const all = messages();
        if (all.length >= count) return all;
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      throw new Error(`expected ${count} mails, got ${messages().length}`);
    },
  };
}

// The text of a received mail's part of the given type.
export function mailPart(mail, contentType) {
  const part = mail.parsed.parts.find((p) => p.content_type === contentType);
  return part ? Buffer.from(part.payload_base64, 'base64') : null;
}

// The visitor server in a fresh program directory.
export async function startServer({ castwell, mail, guestPassword, adminEmails = 'security@visitors.test' }) {
  const dir = tempDir('server');
  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  try {
    fs.linkSync(path.join(BUILD, 'visitor-server'), path.join(dir, 'visitor-server'));
  } catch {
    fs.copyFileSync(path.join(BUILD, 'visitor-server'), path.join(dir, 'visitor-server'));
    fs.chmodSync(path.join(dir, 'visitor-server'), 0o755);
  }
  fs.cpSync(path.join(SOURCE, 'www'), path.join(dir, 'www'), { recursive: true });
  fs.cpSync(path.join(BUILD, 'badgeFonts'), path.join(dir, 'badgeFonts'), { recursive: true });
  const smtp = mail
    ? `server = 127.0.0.1\nport = ${mail.port}\nusername = ${mail.account.user}\npassword = ${mail.account.password}\nca_file = ${mail.caFile}\n`
    : 'server = 127.0.0.1\nport = 1\nusername = nobody@visitors.test\npassword = none\n';
  fs.writeFileSync(path.join(dir, 'config.ini'), `[DEFAULT]
port = ${port}
Https = false
Debug = false
multi_threaded = true

[CW10]
base_url = ${castwell.url}
token_pwd = browser-test-signing-key-0123456789
guest_user = kiosk
guest_pwd = ${guestPassword}

[Operations]
guest = renewToken,newVisitorRequest,getSecurityGroups,emailSearchCardHolder,updateCardHolderSignatures,genCardHolderQR,getCardHolderPhoto
admin = getOnsiteCount,getOffsiteCount,getOnsiteCardholders,getOffsiteCardholders,getCardHolders,createCardHolder,deleteCardHolder,getVisitorRequest,getVisitorRequests,emailCardHolder

[Custom_Fields]
visitor_sig_field = visitor_sig
host_sig_field = host_sig
nda_aggree_field = nda_agreed

[SMTP]
${smtp}
[Sendgrid]
# no api_key: the notice of a new visitor request goes by SMTP

[Admin]
emails = ${adminEmails}
host = ${url}

[RequestDatabase]
max_records = 20

[Badge]
name = Brenwick Works
`);
  const child = new Child(path.join(dir, 'visitor-server'), [], {
    cwd: dir,
    env: { ...process.env, LOCAL_SERVER: '1' },
  });
  await child.waitFor(/Server started on port/, 'all');
  return { child, dir, port, url };
}

// The whole stack; stop() ends everything that was started.
export async function startStack({ withMail = true, refuse = [] } = {}) {
  const accounts = { kiosk: 'kiosk-pw-for-tests', admin: 'admin-pw-for-tests' };
  const started = [];
  try {
    const castwell = await startCastwell({ accounts });
    started.push(castwell.child);
    const mail = withMail ? await startMail({ refuse }) : null;
    if (mail) started.push(mail.child);
    const server = await startServer({ castwell, mail, guestPassword: accounts.kiosk });
    started.push(server.child);
    return {
      castwell, mail, server, url: server.url, admin: { user: 'admin', password: accounts.admin },
      async stop() {
        await Promise.all(started.map((child) => child.stop()));
        for (const dir of [server.dir, mail?.dir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  } catch (error) {
    await Promise.all(started.map((child) => child.stop()));
    throw error;
  }
}

// The stack and browsers of one test file: started before its tests, given to
// `ready` (the stack, then one browser per entry of `browsers`, each entry
// launchBrowser's options), stopped after its tests.
export function stackForFile({ withMail = true, browsers = [{}] }, ready) {
  const started = { stack: null, browsers: [] };
  before(async () => {
    started.stack = await startStack({ withMail });
    started.browsers = await Promise.all(browsers.map((options) => launchBrowser(options)));
    ready(started.stack, ...started.browsers);
  });
  after(async () => {
    await Promise.all(started.browsers.map((browser) => browser.close()));
    await started.stack?.stop();
  });
}

// Headless Chromium with a fresh profile and a fake camera.
export async function launchBrowser({ camera = true } = {}) {
  const profile = tempDir('chromium');
  const args = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (camera) args.push('--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream');
  const context = await playwright.chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args,
    viewport: { width: 1280, height: 900 },
    permissions: camera ? ['camera'] : [],
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Fails the test on any error the page's scripts throw.
export function watchErrors(page) {
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  return errors;
}

// One call on the server's API, as a browser would make it.
export async function callApi(url, body) {
  const response = await fetch(`${url}/api`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const text = await response.text();
  return { status: response.status, body: text ? JSON.parse(text) : null };
}

// The page sizes (in points, rounded) of a PDF that Chromium printed.
export function pdfPageSizes(pdf) {
  const text = pdf.toString('latin1');
  return [...text.matchAll(/\/MediaBox\s*\[\s*0 0 ([\d.]+) ([\d.]+)\s*\]/g)]
    .map((m) => [Math.round(Number(m[1])), Math.round(Number(m[2]))]);
}
