// Makes docs/reports.png, the README's picture of the reports page: a
// server over a database that bench/make_report_db.py filled with a small
// year of use, the page over 12 months for one product, in Chromium.
//     node web/tools/reports_screenshot.mjs DB PASSWORD OUT.png
// (DB is copied; the server runs from build/bin as the browser tests run it.)
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { BIN_DIR, freePort, launchBrowser } from '../../tests/browser/harness.mjs';

const [db, password, out] = process.argv.slice(2);
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'lsshot-'));
const bin = path.join(tmp, 'bin');
fs.mkdirSync(path.join(bin, 'Settings'), { recursive: true });
fs.copyFileSync(path.join(BIN_DIR, 'lsserver'), path.join(bin, 'lsserver'));
fs.chmodSync(path.join(bin, 'lsserver'), 0o755);
fs.cpSync(path.join(BIN_DIR, 'HTML'), path.join(bin, 'HTML'), { recursive: true });
const port = await freePort();
fs.writeFileSync(path.join(bin, 'Settings', 'port.ini'), String(port));
const docs = path.join(tmp, 'documents');
fs.mkdirSync(path.join(docs, 'Kestrix', 'LicensingServer'), { recursive: true });
fs.copyFileSync(db, path.join(docs, 'Kestrix', 'LicensingServer', 'LS.db'));
for (const d of ['appdata', 'root']) fs.mkdirSync(path.join(tmp, d));
const proc = spawn(path.join(bin, 'lsserver'), ['-RUN'], {
  env: { ...process.env, LS_COMMON_DOCUMENTS: docs, LS_COMMON_APPDATA: path.join(tmp, 'appdata'),
    LS_SYSTEM_ROOT: path.join(tmp, 'root'), LC_ALL: 'C' },
  stdio: 'ignore',
});
const browser = await launchBrowser();
try {
  const page = await (await browser.newContext({
    baseURL: `http://127.0.0.1:${port}`, viewport: { width: 1280, height: 900 },
  })).newPage();
  for (let i = 0; ; i++) {
    try { await page.goto('/login.html'); break; } catch (e) { if (i > 100) throw e; await new Promise((r) => setTimeout(r, 100)); }
  }
  await page.fill('input[name="username"]', 'admin');
  await page.fill('input[name="password"]', password);
  await page.locator('form [type="submit"]').first().click();
  await page.waitForURL('**/index.html');
  await page.goto('/reports.html');
  await page.locator('#periodPresets label', { hasText: '12 months' }).click();
  await page.waitForFunction(() => (document.body.getAttribute('data-report') || '').endsWith('/week/'));
  await page.selectOption('#reportProduct', 'Studio Pro');
  await page.waitForFunction(() => (document.body.getAttribute('data-report') || '').endsWith('/week/Studio Pro'));
  await page.screenshot({ path: out, fullPage: true });
} finally {
  await browser.close();
  proc.kill('SIGTERM');
  await new Promise((r) => proc.once('exit', r));
  fs.rmSync(tmp, { recursive: true, force: true });
}
