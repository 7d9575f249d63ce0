// The usage reports page in a real browser against the real server: the
// navigation leads to it, it shows the last 30 days at first, the presets
// and a custom period ask for the right period, the product filter narrows
// the figures and shows the seats, every figure's table holds the numbers
// its chart draws, a figure downloads as CSV, a bad period says why, and
// axe-core finds no serious or critical problem. Screenshots go to
// $LS_TEST_OUTPUT/browser-reports.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  ADMIN_PASSWORD, ADMIN_USER, OUTPUT_DIR, Server, assertAxeClean, browserFlow, openPage, parseCsv, watchPage,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(OUTPUT_DIR, 'browser-reports');

let server;
let browser;
let context;
let page;
const { step, report, assertClean, pathOf, screenshot } =
  browserFlow({ shots: SHOTS, timeout: 120000, page: () => page });

function watch(p) {
  watchPage(p, report);
}

async function axe(where) {
  await page.mouse.move(0, 0);
  await assertAxeClean(page, where);
}

function isoDay(offset) {
  const d = new Date();
  d.setDate(d.getDate() + offset);
  const two = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// Waits until the page shows the report for this from/to/step/product.
async function shown(from, to, stepName, product = '') {
  await page.waitForFunction((want) => document.body.getAttribute('data-report') === want,
    `${from}/${to}/${stepName}/${product}`);
}

async function tableRows(id) {
  return page.locator(`#${id}Table tbody tr`).evaluateAll((rows) =>
    rows.map((tr) => [...tr.children].map((c) => c.textContent.trim())));
}

describe('the usage reports in a browser', { timeout: 480000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    server = await Server.start();
    const at = (offset, time) => `'${isoDay(offset)} ${time}'`;
    server.sql(`
      INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, VALID_TO, USERS)
        VALUES (31, 'Writer', '2999-12-31 00:00:00.000', 0), (32, 'Viewer', '2999-12-31 00:00:00.000', 0);
      INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (31, 4, 30);
      INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER, REQUEST_DATE) VALUES
        (31, 1, 'PC-1', 'ann', ${at(-1, '09:00:00.000')}),
        (31, 2, 'PC-2', 'bob', ${at(-1, '10:00:00.000')}),
        (32, 3, 'PC-1', 'ann', ${at(0, '00:00:01.000')}),
        (31, 4, 'PC-3', 'cid', ${at(-20, '12:00:00.000')}),
        (31, 5, '<img src=x onerror=alert(1)>', 'eve', ${at(-100, '12:00:00.000')});
      INSERT INTO DENIALS (DENIAL_DATE, COMPUTER_NAME, OS_USER, PRODUCT_NAME, LICENSE_ID, REASON)
        VALUES (${at(-1, '11:00:00.000')}, 'PC-9', 'zoe', 'Writer', 31, 'full');
    `);
    // Without transitions: axe reads the colours as they end, not halfway.
    ({ browser, context, page } = await openPage(server, { acceptDownloads: true, reducedMotion: 'reduce' }));
    watch(page);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.close();
  });

  step('the navigation leads to the reports, which show the last 30 days', async () => {
    await page.goto('/login.html');
    await page.fill('input[name="username"]', ADMIN_USER);
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await page.locator('form [type="submit"]').first().click();
    await page.waitForURL('**/index.html');
    await page.locator('a.nav-link[href="/reports.html"]').click();
    await page.waitForURL('**/reports.html');
    assert.equal(pathOf(), '/reports.html');
    await shown(isoDay(-29), isoDay(0), 'day');
    await assertClean('/reports.html');
    assert.equal(await page.locator('#totalHandOuts').innerText(), '4');
    assert.equal(await page.locator('#totalComputers').innerText(), '3');
    assert.equal(await page.locator('#totalDenials').innerText(), '1');
    const handOuts = await tableRows('handOuts');
    assert.equal(handOuts.length, 30);
    assert.deepEqual(handOuts.slice(-2), [[isoDay(-1), '2'], [isoDay(0), '1']]);
    assert.deepEqual(await tableRows('topComputers'), [['PC-1', '2'], ['PC-2', '1'], ['PC-3', '1']]);
    assert.equal(await page.locator('#handOutsChart canvas').count(), 1, 'the chart is drawn');
    await axe('/reports.html');
    await screenshot('30-days');
  });

  step('the presets ask for 7 days and 12 months', async () => {
    await page.locator('#periodPresets label', { hasText: '7 days' }).click();
    await shown(isoDay(-6), isoDay(0), 'day');
    assert.equal((await tableRows('handOuts')).length, 7);
    assert.equal(await page.locator('#totalHandOuts').innerText(), '3');
    await page.locator('#periodPresets label', { hasText: '12 months' }).click();
    const yearAgo = new Date();
    yearAgo.setFullYear(yearAgo.getFullYear() - 1);
    yearAgo.setDate(yearAgo.getDate() + 1);
    const first = isoDay(Math.round((yearAgo - new Date()) / 86400000));
    await shown(first, isoDay(0), 'week');
    assert.equal(await page.locator('#totalHandOuts').innerText(), '5');
    // The stored name is text in the table, never markup.
    assert.equal(await page.locator('#topComputersTable img').count(), 0);
    assert.ok((await tableRows('topComputers')).some((r) => r[0] === '<img src=x onerror=alert(1)>'));
    await assertClean('the presets');
    await axe('/reports.html over 12 months');
    await screenshot('12-months');
  });

  step('a custom period per month and a product with its seats', async () => {
    await page.locator('#periodPresets label', { hasText: 'Custom' }).click();
    await page.fill('#reportFrom', isoDay(-30));
    await page.fill('#reportTo', isoDay(0));
    await page.selectOption('#reportStep', 'month');
    await shown(isoDay(-30), isoDay(0), 'month');
    await page.selectOption('#reportProduct', 'Writer');
    await shown(isoDay(-30), isoDay(0), 'month', 'Writer');
    assert.equal(await page.locator('#totalHandOuts').innerText(), '3');
    assert.match(await page.locator('#totalPeak').innerText(), / of 4 seats$/);
    const peak = await tableRows('peak');
    assert.ok(peak.every((r) => r[2] === '4'), JSON.stringify(peak));
    await assertClean('a custom period');
  });

  step('a figure downloads as CSV with the numbers of its table', async () => {
    const download = page.waitForEvent('download');
    await page.locator('button.report-csv[data-figure="handOuts"]').click();
    const file = await download;
    const saved = path.join(SHOTS, 'hand-outs.csv');
    await file.saveAs(saved);
    assert.equal(file.suggestedFilename(), `hand-outs-${isoDay(-30)}-to-${isoDay(0)}-Writer.csv`);
    const csv = parseCsv(fs.readFileSync(saved, 'utf8')).filter((r) => r.some((c) => c !== ''));
    assert.deepEqual(csv[0], ['first day', 'last day', 'hand-outs']);
    assert.equal(csv.slice(1).reduce((n, r) => n + Number(r[2]), 0), 3);
    assert.equal(csv.at(-1)[1], isoDay(0));
  });

  step('a period that ends before it begins says why', async () => {
    await page.fill('#reportFrom', isoDay(0));
    await page.fill('#reportTo', isoDay(-3));
    await page.locator('#reportShow').click();
    await page.locator('#reportError:not(.d-none)').waitFor();
    assert.match(await page.locator('#reportError').innerText(), /^The period ends \(to .*\) before it begins/);
    await axe('/reports.html with a refusal');
  });
});
