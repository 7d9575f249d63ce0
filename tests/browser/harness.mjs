// Fixture of the browser tests: a temporary copy of build/bin with its own
// port file, system root and documents folder, the real `lsserver -RUN` on a
// free port, and headless Debian chromium driven by playwright-core from
// web/node_modules. Mirrors tests/system/lsharness.py.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

export const BIN_DIR = process.env.LS_BIN_DIR || path.join(repo, 'build', 'bin');
export const OUTPUT_DIR = process.env.LS_TEST_OUTPUT || path.join(repo, 'build', 'test-output');
export const ADMIN_USER = 'admin';
export const ADMIN_PASSWORD = 'secret';
export const CHROMIUM = process.env.LS_CHROMIUM || '/usr/bin/chromium';

// Every wait of the tests is bounded by these.
export const STEP_TIMEOUT_MS = 15000;
// Up to the first answer of /health: the port accepts before the database is
// opened and brought to the current schema, /health answers after that.
const LISTEN_TIMEOUT_MS = 60000;
const STOP_TIMEOUT_MS = 20000;

export async function loadPlaywright() {
  const entry = path.join(repo, 'web', 'node_modules', 'playwright-core', 'index.mjs');
  if (!fs.existsSync(entry)) {
    throw new Error(`playwright-core is not installed (${entry}); run scripts/setup`);
  }
  return import(pathToFileURL(entry).href);
}

function tryPort(port) {
  return new Promise((resolve) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', () => resolve(null));
    srv.listen(port, '127.0.0.1', () => {
      const bound = srv.address().port;
      srv.close(() => resolve(bound));
    });
  });
}

// A free port below the ephemeral range: one that listen(0) hands out may be
// taken by another test's outgoing connection before the server binds it.
export async function freePort() {
  let low = 32768;
  try {
    low = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || low;
  } catch {}
  const top = Math.min(low, 65536);
  const bottom = Math.max(1024, top - 12000);
  for (let i = 0; i < 200; i++) {
    const port = await tryPort(bottom + Math.floor(Math.random() * (top - bottom)));
    if (port) return port;
  }
  return tryPort(0);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The status of GET /health on the plain port, null when it does not answer
// (not listening yet, or still opening the database within timeoutMs).
function healthStatus(port, timeoutMs) {
  return new Promise((resolve) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/health', timeout: timeoutMs, agent: false }, (res) => {
      res.resume();
      res.once('end', () => resolve(res.statusCode));
      res.once('error', () => resolve(null));
    });
    req.once('timeout', () => req.destroy());
    req.once('error', () => resolve(null));
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    const done = (ok) => { sock.destroy(); resolve(ok); };
    sock.setTimeout(500, () => done(false));
    sock.once('connect', () => done(true));
    sock.once('error', () => done(false));
  });
}

// One server installation in a temporary folder, with a database made by
// `lsctl init-db` (admin/secret); env adds to its environment (settings as
// LS_<SECTION>_<KEY>). With https, also a certificate made by
// `lsctl make-certificate` and the HTTPS port: url is then the HTTPS one
// (the console is only served there) and plainUrl the plain HTTP one.
export class Server {
  // env: further environment variables of the server (settings among them).
  static async start({ https = false, env = {} } = {}) {
    const s = new Server();
    await s.#setUp(https, env);
    return s;
  }

  async #setUp(https, env = {}) {
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lsbrowser-'));
    this.bin = path.join(this.tmp, 'bin');
    fs.mkdirSync(this.bin);
    for (const name of ['lsserver', 'lsctl']) {
      fs.copyFileSync(path.join(BIN_DIR, name), path.join(this.bin, name));
      fs.chmodSync(path.join(this.bin, name), 0o755);
    }
    fs.cpSync(path.join(BIN_DIR, 'HTML'), path.join(this.bin, 'HTML'), { recursive: true });
    fs.mkdirSync(path.join(this.bin, 'Settings'));
    this.port = await freePort();
    fs.writeFileSync(path.join(this.bin, 'Settings', 'port.ini'), String(this.port));
    this.docs = path.join(this.tmp, 'documents');
    this.appdata = path.join(this.tmp, 'appdata');
    this.root = path.join(this.tmp, 'root');
    for (const d of [this.docs, this.appdata, this.root]) fs.mkdirSync(d);
    this.env = {
      ...process.env,
      LS_COMMON_DOCUMENTS: this.docs,
      LS_COMMON_APPDATA: this.appdata,
      LS_SYSTEM_ROOT: this.root,
      LC_ALL: 'C',
      ...env,
    };
    delete this.env.NOTIFY_SOCKET;
    this.dbPath = path.join(this.docs, 'Kestrix', 'LicensingServer', 'LS.db');
    this.lsctl('init-db', '--db', this.dbPath, '--user', ADMIN_USER, '--password', ADMIN_PASSWORD);
    if (https) {
      this.lsctl('make-certificate');
      this.httpsPort = await freePort();
      fs.writeFileSync(path.join(this.bin, 'Settings', 'lsserver.ini'), `[https]\nport = ${this.httpsPort}\n`);
    }
    this.stderr = '';
    this.proc = spawn(path.join(this.bin, 'lsserver'), ['-RUN'], {
      env: this.env, stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => this.proc.once('exit', (code, sig) => resolve({ code, sig })));
    await this.#waitReady();
    this.plainUrl = `http://127.0.0.1:${this.port}`;
    this.url = this.plainUrl;
    if (https) {
      await this.#waitListening(this.httpsPort);
      this.url = `https://127.0.0.1:${this.httpsPort}`;
    }
  }

  // Until the server answers /health (200, or 503 when it has no usable
  // database): only then has it opened and upgraded the database.
  async #waitReady() {
    const deadline = Date.now() + LISTEN_TIMEOUT_MS;
    while (Date.now() < deadline) {
      this.#checkRunning();
      const left = deadline - Date.now();
      if (await healthStatus(this.port, Math.max(500, Math.min(10000, left))) !== null) return;
      await sleep(50);
    }
    throw new Error(`lsserver did not answer /health on port ${this.port} within ${LISTEN_TIMEOUT_MS / 1000} s`);
  }

  async #waitListening(port) {
    const deadline = Date.now() + LISTEN_TIMEOUT_MS;
    while (Date.now() < deadline) {
      this.#checkRunning();
      if (await canConnect(port)) return;
      await sleep(50);
    }
    throw new Error(`lsserver did not listen on port ${port}`);
  }

  #checkRunning() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) {
      throw new Error(`lsserver exited with ${this.proc.exitCode ?? this.proc.signalCode}: ${this.stderr}`);
    }
  }

  // Runs lsctl with the server's environment; returns its standard output.
  lsctl(...args) {
    return this.lsctlInput(null, ...args);
  }

  lsctlInput(input, ...args) {
    const r = spawnSync(path.join(this.bin, 'lsctl'), args, {
      env: this.env, input: input ?? '', timeout: 60000,
    });
    if (r.error) throw r.error;
    if (r.status !== 0) {
      throw new Error(`lsctl ${args.join(' ')} failed (${r.status}): ${r.stderr}`);
    }
    return r.stdout.toString('utf8');
  }

  // Runs SQL on the server's database file with Debian's sqlite3 (the
  // server keeps it in WAL mode, so both may use it at once); returns the
  // rows of the last statement as objects.
  sql(statements) {
    const r = spawnSync('sqlite3', ['-json', '-bail', this.dbPath], {
      input: statements, timeout: 60000,
    });
    if (r.error) throw r.error;
    if (r.status !== 0) throw new Error(`sqlite3 failed (${r.status}): ${r.stderr}`);
    const out = r.stdout.toString('utf8').trim();
    return out ? JSON.parse(out) : [];
  }

  encode(text) { return this.lsctlInput(text, 'encode'); }

  decode(text) { return this.lsctlInput(text, 'decode'); }

  // Stops the server with SIGTERM (SIGKILL if it does not end in time) and
  // removes the temporary folder. Returns the exit code, or null if killed.
  async close() {
    let result = null;
    if (this.proc && this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      let timer;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve('late'), STOP_TIMEOUT_MS); });
      const how = await Promise.race([this.exited.then(() => 'ended'), late]);
      clearTimeout(timer);
      if (how === 'late') this.proc.kill('SIGKILL');
    }
    if (this.proc) result = (await this.exited).code;
    if (this.tmp) fs.rmSync(this.tmp, { recursive: true, force: true });
    return result;
  }
}

// Headless chromium with a fresh profile (the default temporary one).
export async function launchBrowser() {
  const { chromium } = await loadPlaywright();
  return chromium.launch({
    executablePath: CHROMIUM,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: 60000,
  });
}

// A browser with one page on the server, every wait of the page at
// STEP_TIMEOUT_MS; contextOptions add to (or replace) the base URL and a
// 1280x900 viewport.
export async function openPage(server, contextOptions = {}) {
  const browser = await launchBrowser();
  const context = await browser.newContext({
    baseURL: server.url, viewport: { width: 1280, height: 900 }, ...contextOptions,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_TIMEOUT_MS);
  page.setDefaultNavigationTimeout(STEP_TIMEOUT_MS);
  return { browser, context, page };
}

// Parses CSV text (RFC 4180: quoted fields, doubled quotes, CRLF or LF) into
// an array of rows; a leading byte-order mark is dropped.
export function parseCsv(text) {
  if (text.charCodeAt(0) === 0xFEFF) text = text.slice(1);
  const rows = [];
  let row = [];
  let field = '';
  let quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ',') { row.push(field); field = ''; }
    else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      row.push(field); rows.push(row); row = []; field = '';
    } else field += c;
  }
  if (field !== '' || row.length) { row.push(field); rows.push(row); }
  return rows;
}

// The steps of one flow through the console in one page (page() gives it
// once made), in order. A step is skipped once an earlier one failed: the
// later ones build on it; the failing one leaves the page as it stood in
// SHOTS/failure.png. The page's watchers report what went wrong while it
// loaded (failed files, script errors; a text or a promise of one), and
// assertClean fails on what was reported since its last call.
export function browserFlow({ shots, timeout, page }) {
  let failed = false;
  let problems = [];

  const report = (problem) => problems.push(problem);

  async function assertClean(where) {
    const seen = await Promise.all(problems);
    problems = [];
    assert.deepEqual(seen, [], `${where} loaded with failures`);
  }

  function step(name, fn) {
    test(name, { timeout }, async (t) => {
      if (failed) {
        t.skip('an earlier step failed');
        return;
      }
      try {
        await fn(t);
      } catch (e) {
        failed = true;
        if (page()) {
          await page().screenshot({ path: path.join(shots, 'failure.png'), fullPage: true }).catch(() => {});
        }
        throw e;
      }
    });
  }

  const pathOf = () => new URL(page().url()).pathname;

  async function screenshot(name) {
    await page().screenshot({ path: path.join(shots, `${name}.png`), fullPage: true });
  }

  // Waits until bootstrap-table has started on the page and has stopped
  // redrawing the table (its extensions redraw it a few times at first).
  async function tableStarted() {
    try {
      await page().locator('.bootstrap-table .fixed-table-toolbar .search input').waitFor();
    } catch (e) {
      // Name the failed file or the script error that kept the table from starting.
      await assertClean(`${pathOf()}, whose table did not start,`);
      throw e;
    }
    await page().waitForLoadState('networkidle');
    await page().evaluate(() => new Promise((resolve) => {
      const quiet = 500;
      const table = document.querySelector('#table');
      let timer = setTimeout(done, quiet);
      const giveUp = setTimeout(done, 5000);
      const observer = new MutationObserver(() => { clearTimeout(timer); timer = setTimeout(done, quiet); });
      observer.observe(table, { subtree: true, childList: true });
      function done() { observer.disconnect(); clearTimeout(timer); clearTimeout(giveUp); resolve(); }
    }));
  }

  return { step, report, assertClean, pathOf, screenshot, tableStarted };
}

// Text to match literally inside a RegExp.
export const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Opens the menu of a table row until shown (a locator inside it) is
// visible: the table may still redraw its body just after it started,
// taking an open menu with it, so the menu is opened again then.
export async function openDropdown(row, shown) {
  for (let attempt = 1; ; attempt++) {
    await row.locator('.dropdown-toggle').click();
    try {
      await shown.waitFor({ state: 'visible', timeout: 2000 });
      return;
    } catch (e) {
      if (attempt === 3) throw e;
    }
  }
}

const AXE = path.resolve(here, '..', '..', 'web', 'node_modules', 'axe-core', 'axe.min.js');

// axe-core over the page as it is now: no serious or critical violation.
export async function assertAxeClean(page, where) {
  await page.addScriptTag({ path: AXE });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    return r.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.slice(0, 5).map((n) => `${n.target.join(' ')}: ${n.failureSummary}`),
    }));
  });
  const bad = result.filter((v) => v.impact === 'serious' || v.impact === 'critical');
  assert.deepEqual(bad, [], `${where}: axe-core reports serious or critical violations`);
}

// Reports script errors, failed requests (but the icon, which the browser
// drops when the page changes) and answers of 400 or more to the given kinds
// of request.
export function watchPage(p, report, types = ['stylesheet', 'script', 'image', 'font', 'document']) {
  p.on('pageerror', (e) => report(`script error: ${e.message}`));
  p.on('requestfailed', (req) => {
    if (new URL(req.url()).pathname !== '/favicon.ico') report(`${req.url()}: ${req.failure()?.errorText}`);
  });
  p.on('response', (r) => {
    const type = r.request().resourceType();
    if (types.includes(type) && r.status() >= 400) {
      report(`${type} ${new URL(r.url()).pathname}: status ${r.status()}`);
    }
  });
}
