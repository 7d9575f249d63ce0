// A licence of 10,000 hand-outs in a real browser against the real server:
// over the paging threshold its usage page fetches one page of rows at a
// time from the server, pages on, searches and sorts there (the request
// says so), shows a stored name with markup as text, and its export button
// downloads the whole filtered result as CSV from the server. A page too
// deep for a sort without an index shows the server's reason. axe-core finds
// no serious or critical problem. Screenshots go to $LS_TEST_OUTPUT/browser-paging.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  ADMIN_PASSWORD, ADMIN_USER, OUTPUT_DIR, Server, assertAxeClean, browserFlow, openPage, parseCsv,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(OUTPUT_DIR, 'browser-paging');
const LICENSE_ID = 301;
const ROWS = 10000;
const MARKUP = '<img src=x onerror=alert(1)>';
// How deep a sort without an index reaches ([console] unindexed_sort_rows).
const SORT_ROWS = 1000;

let server;
let browser;
let context;
let page;
const { step, report, assertClean, screenshot, tableStarted } =
  browserFlow({ shots: SHOTS, timeout: 120000, page: () => page });

// Row i (1-based): every 1,000th computer carries markup in its name.
const computerOf = (i) => (i % 1000 === 0 ? `${MARKUP}-${i}` : `PC-${String(i % 500).padStart(4, '0')}`);

async function axe(where) {
  await assertAxeClean(page, where);
}

async function shownIds() {
  return page.evaluate(() => [...document.querySelectorAll('#table > tbody > tr')]
    .filter((tr) => !tr.classList.contains('no-records-found'))
    .map((tr) => Number(tr.children[0].innerText.trim())));
}

// Does what act does and waits for the table to show the rows of the JSON
// request it makes; returns that request's query.
// Types a search as a user does (the table searches on the key's release).
async function search(text) {
  const box = page.locator('.fixed-table-toolbar .search input');
  await box.fill(text);
  await box.press('Enter');
}

async function fetched(act) {
  const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/license_usage.json');
  await act();
  const response = await answered;
  assert.equal(response.status(), 200);
  await tableStarted();
  return new URL(response.url()).searchParams;
}

describe('a paged usage list in a browser', { timeout: 480000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    server = await Server.start({ env: { LS_CONSOLE_UNINDEXED_SORT_ROWS: String(SORT_ROWS) } });
    const values = [];
    for (let i = 1; i <= ROWS; i++) {
      // Dates run backwards, so the date order is not the insertion order.
      const s = ROWS - i;
      const date = `2026-02-${String(1 + Math.floor(s / 86400)).padStart(2, '0')} `
        + `${String(Math.floor(s / 3600) % 24).padStart(2, '0')}:${String(Math.floor(s / 60) % 60).padStart(2, '0')}:`
        + `${String(s % 60).padStart(2, '0')}.000`;
      values.push(`(${LICENSE_ID}, ${i}, '${computerOf(i)}', 'user${i % 7}', '${date}')`);
    }
    server.sql(`
      INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, VALID_TO, USERS)
        VALUES (${LICENSE_ID}, 'Paged', 'Paged Ltd', '2099-12-31 23:59:59.000', ${ROWS});
      INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER, REQUEST_DATE)
        VALUES ${values.join(',')};
    `);
    ({ browser, context, page } = await openPage(server, { acceptDownloads: true }));
    page.on('pageerror', (e) => report(`script error: ${e.message}`));
    page.on('dialog', (d) => { report(`a dialog opened: ${d.message()}`); d.dismiss(); });
  });

  after(async () => {
    await context?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.close();
  });

  step('the administrator signs in', async () => {
    await page.goto('/login.html');
    await page.fill('input[name="username"]', ADMIN_USER);
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await page.locator('form [type="submit"]').first().click();
    await page.waitForURL('**/index.html');
  });

  step('the usage page shows its first page of rows from the server', async () => {
    const query = await fetched(() => page.goto(`/license_usage.html?id=${LICENSE_ID}`));
    assert.equal(query.get('offset'), '0');
    await assertClean('/license_usage.html');
    assert.deepEqual(await shownIds(), [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    assert.match(await page.locator('.pagination-info').innerText(), /of 10000 rows/);
    // The browser's own export is off; the server's takes its place.
    assert.equal(await page.locator('.export').count(), 0);
    assert.equal(await page.locator('button[name="btnServerExport"]').count(), 1);
    await axe('/license_usage.html');
    await screenshot('license_usage');
  });

  step('it pages on through the server', async () => {
    const query = await fetched(() => page.locator('.page-item:not(.active) .page-link', { hasText: /^3$/ }).click());
    assert.equal(query.get('offset'), '20');
    assert.deepEqual(await shownIds(), [21, 22, 23, 24, 25, 26, 27, 28, 29, 30]);
  });

  step('a name with markup shows as text', async () => {
    await fetched(() => search('onerror'));
    assert.deepEqual(await shownIds(), [1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000, 10000]);
    const cell = page.locator('#table > tbody > tr').first().locator('td').nth(2);
    assert.equal(await cell.innerText(), `${MARKUP}-1000`);
    assert.equal(await page.locator('#table img').count(), 0);
    await assertClean('the search for markup');
  });

  step('a search and a sort are done by the server', async () => {
    let query = await fetched(() => search('PC-0042'));
    assert.equal(query.get('search'), 'PC-0042');
    const expected = [];
    for (let i = 1; i <= ROWS; i++) if (computerOf(i) === 'PC-0042') expected.push(i);
    assert.match(await page.locator('.pagination-info').innerText(), new RegExp(`of ${expected.length} rows`));
    assert.deepEqual(await shownIds(), expected.slice(0, 10));
    query = await fetched(() => page.locator('th[data-field="REQUEST_DATE"] .sortable').click());
    assert.equal(query.get('sort'), 'REQUEST_DATE');
    // The dates run backwards: the earliest is the last row inserted.
    const byDate = query.get('order') === 'desc' ? expected : expected.slice().reverse();
    assert.deepEqual(await shownIds(), byDate.slice(0, 10));
    await axe('/license_usage.html after a search and a sort');
  });

  step('the export downloads the whole filtered result from the server', async () => {
    const downloaded = page.waitForEvent('download');
    await page.locator('button[name="btnServerExport"]').click();
    const download = await downloaded;
    assert.equal(download.suggestedFilename(), 'license_usage.csv');
    const url = new URL(download.url());
    assert.equal(url.pathname, '/license_usage.csv');
    assert.equal(url.searchParams.get('search'), 'PC-0042');
    const rows = parseCsv(fs.readFileSync(await download.path(), 'utf8'));
    assert.deepEqual(rows[0], ['ID', 'Request Date', 'Computer Name', 'OS User Name']);
    assert.equal(rows.length - 1, ROWS / 500);
    assert.ok(rows.slice(1).every((r) => r[2] === 'PC-0042'));
    await assertClean('after the export');
  });

  step('a deep page of a sort without an index says why it is not shown', async () => {
    await fetched(() => search(''));
    await fetched(() => page.locator('th[data-field="COMPUTER_NAME"] .sortable').click());
    const answered = page.waitForResponse((r) => new URL(r.url()).pathname === '/license_usage.json');
    await page.evaluate(() => window.jQuery('#table').bootstrapTable('selectPage', 500));
    const response = await answered;
    assert.equal(response.status(), 400);
    assert.equal(new URL(response.url()).searchParams.get('offset'), '4990');
    const reason = /^Sorted by Computer Name, only the first 1,000 rows can be shown\. Sort the other way round/;
    const box = page.locator('#pageMessage');
    await page.waitForFunction(() => document.getElementById('pageMessage').textContent !== '');
    assert.match(await box.innerText(), reason);
    assert.equal(await box.getAttribute('role'), 'alert');
    assert.match(await page.locator('#table > tbody > tr.no-records-found').innerText(), reason);
    await assertClean('the refused deep page');
    await screenshot('license_usage-deep-sort');
    // A sort along an index reaches that page; the reason goes away.
    const query = await fetched(() => page.locator('th[data-field="REQUEST_DATE"] .sortable').click());
    assert.equal(query.get('sort'), 'REQUEST_DATE');
    assert.equal(await box.innerText(), '');
    assert.ok((await shownIds()).length > 0);
  });
});
