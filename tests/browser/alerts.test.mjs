// The start page's Alerts part in a real browser against the real server:
// with two webhooks configured (a receiver the test runs, and a port where
// nothing listens, given no retry time), a licence's last seat taken makes
// the seats.exhausted alert, and the start page lists it as sent to the one
// and failed at the other. axe-core finds no serious or critical problem on
// the page. Screenshots go to $LS_TEST_OUTPUT/browser-alerts.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  ADMIN_PASSWORD, ADMIN_USER, OUTPUT_DIR, STEP_TIMEOUT_MS, Server, assertAxeClean, browserFlow, freePort, openPage,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(OUTPUT_DIR, 'browser-alerts');

let server;
let receiver;
let browser;
let context;
let page;
const received = [];
const { step, report, assertClean, screenshot } =
  browserFlow({ shots: SHOTS, timeout: 120000, page: () => page });

async function axe(where) {
  await assertAxeClean(page, where);
}

async function until(predicate, what) {
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what} did not happen within 30 s`);
}

describe('alerts on the start page', { timeout: 300000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    receiver = http.createServer((req, res) => {
      let body = '';
      req.on('data', (d) => { body += d; });
      req.on('end', () => { received.push(JSON.parse(body)); res.writeHead(204).end(); });
    });
    const hookPort = await freePort();
    await new Promise((resolve) => receiver.listen(hookPort, '127.0.0.1', resolve));
    const deadPort = await freePort();
    // The server takes its settings from the environment it is started with.
    process.env.LS_ALERTS_WEBHOOK_URL =
      `http://127.0.0.1:${hookPort}/hook http://127.0.0.1:${deadPort}/hook`;
    process.env.LS_ALERTS_RETRY_SECONDS = '0';
    server = await Server.start();
    server.sql(`
      INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, LICENSE_TYPE, VALID_TO,
                            LICENSE_KEY, CONTROL, USERS)
        VALUES (301, 'Single', 'Single Ltd', 'Site', '2099-12-31 23:59:59.000', 'K', 'C', 0);
      INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (301, 1, 30);
    `);
    ({ browser, context, page } = await openPage(server));
    page.on('pageerror', (e) => report(`script error: ${e.message}`));
  });

  after(async () => {
    await context?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.close();
    receiver?.close();
  });

  step('the administrator signs in and sees no alert yet', async () => {
    await page.goto('/login.html');
    await page.fill('input[name="username"]', ADMIN_USER);
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await page.locator('form [type="submit"]').first().click();
    await page.waitForURL('**/index.html');
    await assertClean('/index.html');
    assert.equal(await page.locator('#alertsNone').count(), 1);
  });

  step('the last seat taken is listed as sent to one webhook and failed at the other', async () => {
    const parameter = server.encode('PC-1;user;Single');
    const r = await fetch(`${server.plainUrl}/getlicense.html?PARAMETER=${encodeURIComponent(parameter)}`,
      { signal: AbortSignal.timeout(STEP_TIMEOUT_MS) });
    assert.notEqual(await r.text(), '');
    await until(() => received.some((e) => e.event === 'seats.exhausted' && e.licence_id === 301),
      'the seats.exhausted alert');
    await until(async () => {
      await page.goto('/index.html');
      return (await page.locator('#alertsRecent li').count()) === 2;
    }, 'both outcomes on the start page');
    const items = (await page.locator('#alertsRecent li').allInnerTexts()).map((t) => t.trim());
    assert.ok(items.some((t) => /seats\.exhausted to webhook1: sent$/.test(t)), items.join('\n'));
    assert.ok(items.some((t) => /seats\.exhausted to webhook2: failed \(.+\)$/.test(t)), items.join('\n'));
    await assertClean('/index.html with alerts');
    await screenshot('start-page-alerts');
    await axe('/index.html with alerts');
  });
});
