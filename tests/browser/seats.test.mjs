// Seats in a real browser against the real server: a seat count set on the
// licence form caps how many computers the endpoint hands the licence to; the
// licence list shows the seats in use, the start page the full licence and
// the denials (on the next page after a new one), the seat holders page lists
// the holders and releases one after the confirm dialog with its message, and the
// denials page lists the request that found every seat taken. axe-core finds
// no serious or critical problem on the seat pages. Screenshots go to
// $LS_TEST_OUTPUT/browser-seats.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  ADMIN_PASSWORD, ADMIN_USER, OUTPUT_DIR, STEP_TIMEOUT_MS, Server, assertAxeClean, browserFlow, escapeRe, openPage, watchPage,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(OUTPUT_DIR, 'browser-seats');
const LICENSE_ID = 201;

let server;
let browser;
let context;
let page;
const { step, report, assertClean, pathOf, screenshot, tableStarted } =
  browserFlow({ shots: SHOTS, timeout: 120000, page: () => page });

function watch(p) {
  watchPage(p, report);
}

async function axe(where) {
  await assertAxeClean(page, where);
}

async function openList(docPath) {
  await page.goto(docPath);
  assert.equal(pathOf(), docPath.replace(/\?.*$/, ''));
  await tableStarted();
  await assertClean(docPath);
}

async function tableRows() {
  return page.evaluate(() => {
    const fields = [...document.querySelectorAll('#table > thead > tr > th')].map((th) => th.dataset.field);
    return [...document.querySelectorAll('#table > tbody > tr')]
      .filter((tr) => !tr.classList.contains('no-records-found'))
      .map((tr) => Object.fromEntries([...tr.children].map((td, i) => [fields[i], td.innerText.trim()])));
  });
}

async function message() {
  const box = page.locator('#pageMessage');
  return (await box.isVisible()) ? (await box.innerText()).trim() : '';
}

// A licence request as a client installation sends it; true if it got the licence.
async function ask(computer) {
  const parameter = server.encode(`${computer};user-${computer};Seated`);
  const r = await fetch(`${server.plainUrl}/getlicense.html?PARAMETER=${encodeURIComponent(parameter)}`,
    { signal: AbortSignal.timeout(STEP_TIMEOUT_MS) });
  assert.equal(r.status, 200);
  return (await r.text()) !== '';
}

// Releases the seat of one computer on the open seat holders page.
async function release(computer) {
  const button = page.locator('#table > tbody > tr')
    .filter({ has: page.locator('td', { hasText: new RegExp(`^${escapeRe(computer)}$`) }) })
    .locator('button[type="submit"]', { hasText: 'Release' });
  page.once('dialog', (d) => d.accept());
  const posted = page.waitForResponse((r) => r.url().includes('/seat_release.html'));
  await button.click();
  assert.equal((await posted).status(), 302);
  await page.waitForURL(`**/license_seats.html?id=${LICENSE_ID}`);
  await tableStarted();
  await assertClean('after the release');
}

describe('seats in a browser', { timeout: 480000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    server = await Server.start();
    server.sql(`
      INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, LICENSE_TYPE, VALID_TO,
                            LICENSE_KEY, CONTROL, USERS)
        VALUES (${LICENSE_ID}, 'Seated', 'Seated Ltd', 'Site', '2099-12-31 23:59:59.000', 'K', 'C', 0);
    `);
    ({ browser, context, page } = await openPage(server));
    watch(page);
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
    await assertClean('/index.html');
    assert.equal(await page.locator('#seatDenials, #seatsNearlyFull').count(), 0,
      'without seats or denials the start page shows no seat lines');
  });

  step('the licence form takes a seat count and a lease', async () => {
    await page.goto(`/license_edit.html?id=${LICENSE_ID}`);
    await assertClean('/license_edit.html');
    assert.equal(await page.inputValue('[name="SEATS"]'), '');
    await page.fill('[name="SEATS"]', '2');
    await page.fill('[name="LEASE_DAYS"]', '7');
    await page.locator('form[action="license_save.html"] [type="submit"]').click();
    await page.waitForURL('**/licenses.html');
    assert.deepEqual(server.sql(`SELECT SEATS, LEASE_DAYS FROM LICENSE_SEATS WHERE LICENSE_ID=${LICENSE_ID};`),
      [{ SEATS: 2, LEASE_DAYS: 7 }]);
  });

  step('two computers take the seats, a third is denied; the list shows 2 / 2', async () => {
    assert.equal(await ask('PC-1'), true);
    assert.equal(await ask('PC-2'), true);
    assert.equal(await ask('PC-1'), true, 'a holder gets its licence again');
    assert.equal(await ask('PC-3'), false, 'every seat is taken');
    await openList('/licenses.html');
    const rows = await tableRows();
    assert.deepEqual(rows.map((r) => [r.PRODUCT_NAME, r.SEATS]), [['Seated', '2 / 2']]);
    await screenshot('licenses');
  });

  step('the start page names the full licence and counts the denial', async () => {
    await page.goto('/index.html');
    await assertClean('/index.html');
    assert.deepEqual(await page.locator('#seatsNearlyFull li').allInnerTexts(),
      ['Seated for Seated Ltd: 2 of 2 seats in use (100 %)']);
    assert.equal(await page.locator('#seatsNearlyFull a').getAttribute('href'), `license_seats.html?id=${LICENSE_ID}`);
    assert.equal(await page.locator('#countDenialsToday').innerText(), '1');
    assert.equal(await page.locator('#countDenialsWeek').innerText(), '1');
    await axe('/index.html with seats');
    // A second denial shows on the very next page.
    assert.equal(await ask('PC-4'), false);
    await page.goto('/index.html');
    assert.equal(await page.locator('#countDenialsToday').innerText(), '2');
    await screenshot('index');
  });

  step('the seat holders page lists the holders and releases one with a message', async () => {
    await openList(`/license_seats.html?id=${LICENSE_ID}`);
    await axe('/license_seats.html');
    assert.match(await page.locator('#seatsSummary').innerText(), /^2 seats; a seat is held for 7 days/);
    assert.deepEqual((await tableRows()).map((r) => [r.COMPUTER_NAME, r.OS_USER]).sort(),
      [['PC-1', 'user-PC-1'], ['PC-2', 'user-PC-2']]);
    await screenshot('license_seats');
    await release('PC-1');
    assert.deepEqual((await tableRows()).map((r) => r.COMPUTER_NAME), ['PC-2']);
    assert.equal(await message(), 'The seat of \u201cPC-1\u201d was released.');
    await axe('/license_seats.html after a release');
    // The freed seat goes to the next computer that asks.
    assert.equal(await ask('PC-3'), true);
    await openList('/licenses.html');
    assert.deepEqual((await tableRows()).map((r) => r.SEATS), ['2 / 2']);
  });

  step('releasing a seat the computer no longer holds says so', async () => {
    await openList(`/license_seats.html?id=${LICENSE_ID}`);
    // The seat goes between the page's load and the click.
    server.sql(`DELETE FROM SEAT_HOLDERS WHERE LICENSE_ID=${LICENSE_ID} AND COMPUTER_NAME='PC-2';`);
    await release('PC-2');
    assert.equal(await message(), 'The computer \u201cPC-2\u201d holds no seat of this license.');
    assert.deepEqual((await tableRows()).map((r) => r.COMPUTER_NAME), ['PC-3']);
  });

  step('the denials page lists the request that found every seat taken', async () => {
    for (const docPath of ['/denials.html', `/denials.html?id=${LICENSE_ID}`]) {
      await openList(docPath);
      const rows = await tableRows();
      assert.deepEqual(rows.map((r) => [r.COMPUTER_NAME, r.OS_USER, r.PRODUCT_NAME, r.LICENSE_ID]),
        [['PC-3', 'user-PC-3', 'Seated', String(LICENSE_ID)], ['PC-4', 'user-PC-4', 'Seated', String(LICENSE_ID)]],
        docPath);
      await axe(docPath);
    }
    await screenshot('denials');
  });
});
