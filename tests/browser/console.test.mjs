// The console as an administrator meets it, in a real browser against the
// real server: the messages after sign-in, saves and password changes; forms
// that the browser and then the server refuse, keeping what was typed and
// storing nothing; licence status marks and start-page figures over a fixture
// written straight into the database; context on the usage and password
// pages; axe-core finding no serious or critical problem on any page; and a
// 375 px wide phone layout whose row menus are reachable. Screenshots go to
// $LS_TEST_OUTPUT/browser-console.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  ADMIN_PASSWORD, ADMIN_USER, OUTPUT_DIR, Server, assertAxeClean, browserFlow, escapeRe, openDropdown, openPage,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(OUTPUT_DIR, 'browser-console');

let server;
let browser;
let context;
let page;
const { step, report, assertClean, pathOf, screenshot, tableStarted } =
  browserFlow({ shots: SHOTS, timeout: 180000, page: () => page });
const axeChecked = new Set();

// Local date and time as the server stores it, days from now at a given hour
// (or now itself), so the fixture does not depend on the time of day.
function stamp(days = 0, hour = null) {
  const d = new Date();
  d.setDate(d.getDate() + days);
  if (hour !== null) d.setHours(hour, 0, 0, 0);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}.000`;
}

const md5 = (text) => crypto.createHash('md5').update(text, 'latin1').digest('hex');

function watch(p) {
  p.on('pageerror', (e) => report(`script error: ${e.message}`));
  p.on('requestfailed', (req) => {
    // The browser drops an icon it is still fetching when the page changes;
    // the last step checks the icon itself.
    if (new URL(req.url()).pathname !== '/favicon.ico') report(`${req.url()}: ${req.failure()?.errorText}`);
  });
  p.on('response', (r) => {
    const type = r.request().resourceType();
    if (['stylesheet', 'script', 'image', 'font'].includes(type) && r.status() !== 200) {
      report(`${type} ${new URL(r.url()).pathname}: status ${r.status()}`);
    }
    // A refused form comes back with 422; anything else at or above 400 is a fault.
    if (type === 'document' && r.status() >= 400 && r.status() !== 422) {
      report(`page ${new URL(r.url()).pathname}: status ${r.status()}`);
    }
  });
}

const text = async (selector) => (await page.locator(selector).innerText()).trim();

// axe-core over the page as it stands: no serious or critical violation.
async function axe(where) {
  await assertAxeClean(page, where);
  axeChecked.add(where);
}

async function openList(docPath) {
  await page.goto(docPath);
  assert.equal(pathOf(), docPath.replace(/\?.*$/, ''));
  await tableStarted();
  await assertClean(docPath);
}

const row = (cellText) => page.locator('#table > tbody > tr').filter({
  has: page.locator('td', { hasText: new RegExp(`^${escapeRe(cellText)}`) }),
});

async function openRowMenu(cellText) {
  const r = row(cellText).first();
  const menu = r.locator('.dropdown-menu');
  await openDropdown(r, menu);
  return menu;
}

async function message() {
  const box = page.locator('#pageMessage');
  return (await box.isVisible()) ? (await box.innerText()).trim() : '';
}

// Submits a form past the browser's own checks, as a script-less client
// would, to reach the server's.
async function submitUnchecked(formSelector) {
  const done = page.waitForResponse((r) => r.request().method() === 'POST');
  // The new document, not the old one's finished load: the page script that
  // marks a refused field runs there.
  const navigated = page.waitForEvent('framenavigated', (f) => f === page.mainFrame());
  await page.locator(formSelector).evaluate((f) => { f.noValidate = true; f.requestSubmit(); });
  const response = await done;
  await navigated;
  await page.waitForLoadState('load');
  return response;
}

// The browser refuses the form: no request leaves, and the field says why.
async function browserRefuses(formSelector, field) {
  let sent = 0;
  const onRequest = (req) => { if (req.method() === 'POST') sent++; };
  page.on('request', onRequest);
  try {
    await page.locator(`${formSelector} [type="submit"]`).click();
    await page.waitForTimeout(300);
  } finally {
    page.off('request', onRequest);
  }
  assert.equal(sent, 0, 'the browser sends nothing');
  const why = await page.locator(`${formSelector} [name="${field}"]`).evaluate((el) => el.validationMessage);
  assert.notEqual(why, '', `${field} carries the browser's reason`);
  return why;
}

const licenses = () => server.sql('SELECT * FROM LICENSES ORDER BY rowid;');
const users = () => server.sql('SELECT * FROM USERS ORDER BY rowid;');
const counter = () => server.sql('SELECT ID FROM ID_GENERATOR ORDER BY ID_TYPE;');

describe('the administration console', { timeout: 900000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    server = await Server.start();
    // The fixture: licences in each state, computers, hand-outs by age.
    server.sql(`
      INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, LICENSE_TYPE, VALID_FROM, VALID_TO, USERS) VALUES
        (101, 'Alpha', 'Alpha Ltd', 'Site', '${stamp(-100, 0)}', '${stamp(400, 12)}', 4),
        (102, 'Beta', 'Beta & Co', 'Site', '${stamp(-100, 0)}', '${stamp(10, 12)}', 2),
        (103, 'Gamma', 'Gamma AG', 'Site', '${stamp(-100, 0)}', '${stamp(-2, 12)}', 1),
        (104, 'Delta', 'Delta plc', 'Site', NULL, NULL, 0),
        (105, 'Epsilon', 'Epsilon Inc', 'Site', '${stamp(-100, 0)}', '${stamp(45, 12)}', 0);
      INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS, CREATED, CREATED_BY) VALUES
        ('PC-A', 0, 3, '${stamp(-20)}', 'seed'), ('PC-B', 1, 1, '${stamp(-20)}', 'seed'),
        ('PC-C', NULL, 0, '${stamp(-20)}', 'seed');
      INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER, REQUEST_DATE) VALUES
        (102, 1, 'PC-A', 'ann', '${stamp()}'), (101, 2, 'PC-A', 'ann', '${stamp()}'),
        (101, 3, 'PC-B', 'bob', '${stamp(-3)}'), (101, 4, 'PC-C', 'cy', '${stamp(-10)}');
    `);
    ({ browser, context, page } = await openPage(server));
    watch(page);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.close();
  });

  step('a refused sign-in says so once; the right password signs in', async () => {
    await page.goto('/login.html');
    await axe('/login.html');
    await page.fill('#username', ADMIN_USER);
    await page.fill('#password', 'wrong');
    await page.locator('form [type="submit"]').click();
    await page.waitForURL('**/login.html');
    await page.locator('#pageMessage.alert-danger').waitFor();
    assert.match(await message(), /user name or the password is wrong/);
    await screenshot('login-refused');
    await axe('/login.html after a refusal');
    await page.reload();
    assert.equal(await message(), '', 'the message is shown once');
    await page.fill('#username', ADMIN_USER);
    await page.fill('#password', ADMIN_PASSWORD);
    await page.locator('form [type="submit"]').click();
    await page.waitForURL('**/index.html');
    assert.equal(await message(), '');
    await assertClean('signing in');
  });

  step('the start page counts the fixture and lists the licence that expires soon', async () => {
    await page.goto('/index.html');
    const figures = {};
    for (const id of ['countCurrent', 'countExpired', 'countComputers', 'countDisabled', 'countToday', 'countWeek']) {
      figures[id] = await text(`#${id}`);
    }
    assert.deepEqual(figures, {
      countCurrent: '3', countExpired: '2', countComputers: '3', countDisabled: '1', countToday: '2', countWeek: '3',
    });
    const soon = await page.locator('#expiringSoon li').allInnerTexts();
    assert.equal(soon.length, 1, JSON.stringify(soon));
    assert.match(soon[0], /^Beta for Beta & Co: valid to .+ \(in 10 days\)$/);
    assert.match(await text('#timeZone'), /server's local time, \S/);
    await screenshot('index');
    await axe('/index.html');
    await assertClean('/index.html');
  });

  step('the licence list marks expired and expiring licences and explains Users', async () => {
    await openList('/licenses.html');
    const marks = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#table > tbody > tr')]
      .map((tr) => [tr.children[1].firstChild?.textContent ?? '',
        [tr.querySelector('.ls-mark')?.textContent ?? '', tr.classList.contains('table-danger') ? 'danger'
          : tr.classList.contains('table-warning') ? 'warning' : '']])));
    assert.deepEqual(marks, {
      Alpha: ['', ''], Beta: ['Expires in 10 days', 'warning'], Gamma: ['Expired', 'danger'],
      Delta: ['No Valid To', 'danger'], Epsilon: ['', ''],
    });
    // The mark stands in the Valid To cell, beside the date.
    assert.match(await row('Gamma').locator('td').nth(5).innerText(), /\S+.*Expired$/);
    assert.match(await text('#usersExplained'), /counts the hand-outs/);
    assert.match(await page.locator('th[data-field="USERS"]').getAttribute('title'), /hand-outs/);
    // Every filter and row menu has a name.
    const unnamed = await page.evaluate(() => [...document.querySelectorAll(
      '.bootstrap-table select, .bootstrap-table input, #table .dropdown-toggle')]
      .filter((el) => !el.getAttribute('aria-label') && !el.labels?.length).map((el) => el.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, []);
    assert.equal(await page.locator('#table tbody .dropdown-toggle').first().getAttribute('aria-label'),
      'Actions for license 101');
    // Sorting redraws the rows; the marks come back with them.
    await page.locator('th[data-field="PRODUCT_NAME"] .th-inner').click();
    await page.waitForTimeout(500);
    assert.equal(await page.locator('#table .ls-mark').count(), 3);
    await screenshot('licenses');
    await axe('/licenses.html');
    // Keyboard focus shows.
    await page.locator('a.nav-link[href="/computers.html"]').focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    const outline = await page.locator('a.nav-link[href="/computers.html"]').evaluate((el) => getComputedStyle(el).outlineStyle);
    assert.notEqual(outline, 'none', 'a focused navigation link has a visible outline');
  });

  step('a licence whose Valid To is before Valid From is refused by the browser, then by the server', async () => {
    await page.goto('/license_edit.html?id=-1');
    // The Add form shows neither the identifier -1 nor empty stored times.
    assert.equal(await page.locator('#idRow').isVisible(), false);
    assert.equal(await page.locator('.ls-stored').first().isVisible(), false);
    assert.equal(await page.locator('#createdRow').isVisible(), false);
    assert.equal(await page.locator('#VALID_FROM').isVisible(), true);
    await axe('/license_edit.html?id=-1');
    await screenshot('license-add');
    const typed = { PRODUCT_NAME: 'Refused <b>x</b> #NOTES#', REGISTRATION_NAME: 'R & R', LICENSE_KEY: 'K-1', NOTES: 'typed notes' };
    for (const [name, value] of Object.entries(typed)) await page.fill(`[name="${name}"]`, value);
    await page.fill('#VALID_FROM', '2030-01-02T00:00:00');
    await page.fill('#VALID_TO', '2030-01-01T00:00:00');
    const form = 'form[action="license_save.html"]';
    assert.match(await browserRefuses(form, 'VALID_TO'), /before Valid From/);
    const beforeRows = licenses();
    const beforeCounter = counter();
    const r = await submitUnchecked(form);
    assert.equal(r.status(), 422);
    assert.match(await text('#formMessage'), /^Valid To \(2030-01-01\) is before Valid From \(2030-01-02\)\. Nothing was saved\.$/);
    for (const [name, value] of Object.entries(typed)) assert.equal(await page.inputValue(`[name="${name}"]`), value, name);
    assert.match(await page.inputValue('#VALID_TO'), /^2030-01-01T00:00(:00)?$/);
    assert.equal(await page.locator('#VALID_TO').getAttribute('aria-invalid'), 'true');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'VALID_TO');
    assert.equal(await text('#action'), 'Add');
    assert.deepEqual(licenses(), beforeRows, 'nothing is stored');
    assert.deepEqual(counter(), beforeCounter, 'no identifier is used up');
    await screenshot('license-refused');
    await axe('/license_save.html (refused)');
    // Put right, it saves, and the list says so once.
    await page.fill('#VALID_TO', '2031-01-01T00:00:00');
    await page.locator(`${form} [type="submit"]`).click();
    await page.waitForURL('**/licenses.html');
    assert.equal(await message(), 'The license \u201cRefused <b>x</b> #NOTES#\u201d was saved.');
    assert.equal(licenses().length, beforeRows.length + 1);
    await page.reload();
    assert.equal(await message(), '');
    await assertClean('saving a licence');
  });

  step('the edit form of a stored licence shows its stored times; the usage page names its licence', async () => {
    await page.goto('/license_edit.html?id=102');
    assert.equal(await page.locator('#idRow').isVisible(), true);
    assert.equal(await page.locator('.ls-stored').first().isVisible(), true);
    assert.match(await text('#VALID_TOHelp'), /server's local time/);
    await axe('/license_edit.html?id=102');
    await openList('/license_usage.html?id=102');
    assert.match(await text('#usageLicense'), /^Beta for Beta & Co \(ID 102, valid to .+\)$/);
    assert.deepEqual(await page.locator('#table > tbody > tr td:nth-child(3)').allInnerTexts(), ['PC-A']);
    await screenshot('license-usage');
    await axe('/license_usage.html?id=102');
    await page.goto('/license_usage.html?id=999');
    assert.match(await text('#usageLicense'), /^License 999 \(no license has this ID any more/);
    await assertClean('the usage pages');
  });

  step('user forms: the browser and the server refuse what cannot be stored, keeping what was typed', async () => {
    const form = 'form[action="user_save.html"]';
    const cases = [
      // what is typed, the field the browser stops at (null: only the server can tell), the server's reason
      [{ USER_NAME: '', USER_EMAIL: 'new@example.com', USER_PASSWORD: 'pw' }, 'USER_NAME', /^A user name is required\./, 'USER_NAME'],
      [{ USER_NAME: 'ADMIN', USER_EMAIL: '', USER_PASSWORD: 'pw' }, null, /^Another user is already called "ADMIN"/, 'USER_NAME'],
      [{ USER_NAME: 'newbie', USER_EMAIL: 'newbie at example', USER_PASSWORD: 'pw' }, 'USER_EMAIL', /does not look like an e-mail address/, 'USER_EMAIL'],
      [{ USER_NAME: 'newbie', USER_EMAIL: 'newbie@example.com', USER_PASSWORD: '' }, 'USER_PASSWORD', /^A new user needs a password\./, 'USER_PASSWORD'],
    ];
    const beforeRows = users();
    const beforeCounter = counter();
    for (const [typed, browserField, reason, field] of cases) {
      await page.goto('/user_edit.html?id=-1');
      assert.equal(await page.locator('#idRow').isVisible(), false);
      assert.equal(await page.locator('#createdRow').isVisible(), false);
      for (const [name, value] of Object.entries(typed)) await page.fill(`[name="${name}"]`, value);
      await page.fill('[name="USER_FIRST_NAME"]', 'Nora');
      if (browserField) await browserRefuses(form, browserField);
      const r = await submitUnchecked(form);
      assert.equal(r.status(), 422, JSON.stringify(typed));
      assert.match(await text('#formMessage'), reason);
      assert.equal(await page.inputValue('[name="USER_NAME"]'), typed.USER_NAME);
      assert.equal(await page.inputValue('[name="USER_EMAIL"]'), typed.USER_EMAIL);
      assert.equal(await page.inputValue('[name="USER_FIRST_NAME"]'), 'Nora');
      assert.equal(await page.inputValue('[name="USER_PASSWORD"]'), '', 'a password is typed again, never sent back');
      assert.equal(await page.evaluate(() => document.activeElement?.name), field);
      assert.deepEqual(users(), beforeRows, `nothing is stored (${JSON.stringify(typed)})`);
      assert.deepEqual(counter(), beforeCounter);
      if (field === 'USER_NAME' && typed.USER_NAME) {
        await screenshot('user-refused');
        await axe('/user_save.html (refused)');
      }
    }
    await page.goto('/user_edit.html?id=-1');
    await axe('/user_edit.html?id=-1');
    await page.fill('[name="USER_NAME"]', 'carol');
    await page.fill('[name="USER_EMAIL"]', 'carol@example.com');
    await page.fill('[name="USER_PASSWORD"]', 'c1');
    await page.locator(`${form} [type="submit"]`).click();
    await page.waitForURL('**/users.html');
    assert.equal(await message(), 'The user \u201ccarol\u201d was saved.');
    const carol = users().find((u) => u.USER_NAME === 'carol');
    assert.equal(carol.USER_PASSWORD, md5('c1'));
    // An existing user's form leaves the password out (the password pages set it).
    await page.goto(`/user_edit.html?id=${carol.USER_ID}`);
    assert.equal(await page.locator('#passwordRow').isVisible(), false);
    assert.equal(await page.locator('#idRow').isVisible(), true);
    await axe('/user_edit.html (existing)');
    await assertClean('the user forms');
  });

  step('Change Password names its user and says when it worked', async () => {
    await openList('/users.html');
    const menu = await openRowMenu('carol');
    await menu.locator('a', { hasText: 'Change Password' }).click();
    await page.waitForURL(/changepassword\.html\?id=\d+$/);
    assert.equal(await text('#passwordUser'), 'carol');
    await axe('/changepassword.html');
    await page.fill('#password', 'c2');
    await page.locator('#save').click();
    await page.waitForURL('**/users.html');
    assert.equal(await message(), 'The password of \u201ccarol\u201d was changed.');
    assert.equal(users().find((u) => u.USER_NAME === 'carol').USER_PASSWORD, md5('c2'));
    await page.goto('/changepassword.html?id=999');
    assert.equal(await page.locator('#noSuchUser').isVisible(), true);
    assert.equal(await page.locator('#save').isDisabled(), true);
    await assertClean('Change Password');
  });

  step('Change My Password says what went wrong, and that it worked', async () => {
    const digest = () => users().find((u) => u.USER_NAME === ADMIN_USER).USER_PASSWORD;
    const submit = async (old, n1, n2) => {
      await page.goto('/changemypassword.html');
      await page.fill('#oldpassword', old);
      await page.fill('#newpassword1', n1);
      await page.fill('#newpassword2', n2);
      await page.locator('#save').click();
      await page.waitForLoadState('load');
    };
    await page.goto('/changemypassword.html');
    await axe('/changemypassword.html');
    await submit('wrong', 'n1', 'n1');
    assert.equal(pathOf(), '/changemypassword.html');
    assert.equal(await message(), 'The current password is wrong. Your password was not changed.');
    await axe('/changemypassword.html (wrong password)');
    await screenshot('changemypassword-wrong');
    assert.equal(digest(), md5(ADMIN_PASSWORD));
    await submit(ADMIN_PASSWORD, 'n1', 'n2');
    assert.match(await text('#message'), /do not match/);
    assert.equal(digest(), md5(ADMIN_PASSWORD));
    await submit(ADMIN_PASSWORD, 'n3', 'n3');
    await page.waitForURL('**/index.html');
    assert.equal(await message(), 'Your password was changed.');
    assert.equal(digest(), md5('n3'));
    await screenshot('password-changed');
    await assertClean('Change My Password');
  });

  step('computer pages: the Add form hides empty stamps, a save says so', async () => {
    await openList('/computers.html');
    await axe('/computers.html');
    await page.goto('/computer_edit.html?id=-1');
    assert.equal(await page.locator('#createdRow').isVisible(), false);
    await axe('/computer_edit.html?id=-1');
    await page.goto('/computer_edit.html?id=PC-A');
    assert.equal(await page.locator('#createdRow').isVisible(), true);
    await axe('/computer_edit.html?id=PC-A');
    await page.locator('form[action="computer_save.html"] [type="submit"]').click();
    await page.waitForURL('**/computers.html');
    assert.equal(await message(), 'The computer \u201cPC-A\u201d was saved.');
    await openList('/users.html');
    await axe('/users.html');
    await assertClean('the computer pages');
  });

  step('at 375 px wide every list page works and its row menu is reachable', async () => {
    await page.setViewportSize({ width: 375, height: 740 });
    for (const [doc, cell, name] of [['/licenses.html', '101', 'licenses'], ['/computers.html', 'PC-A', 'computers'],
      ['/users.html', '1', 'users']]) {
      await openList(doc);
      const toggle = row(cell).first().locator('.dropdown-toggle');
      const box = await toggle.boundingBox();
      assert.ok(box && box.x >= 0 && box.x + box.width <= 375, `${doc}: the row menu's button is on screen: ${JSON.stringify(box)}`);
      const menu = await openRowMenu(cell);
      const items = await menu.locator('a.dropdown-item').evaluateAll((as) => as.map((a) => {
        const r = a.getBoundingClientRect();
        return [a.textContent, r.left >= 0 && r.right <= window.innerWidth && r.top >= 0 && r.bottom <= window.innerHeight];
      }));
      assert.ok(items.length >= 2 && items.every(([, inside]) => inside), `${doc}: the menu's links are on screen: ${JSON.stringify(items)}`);
      await page.screenshot({ path: path.join(SHOTS, `narrow-${name}.png`) });
      await page.keyboard.press('Escape');
      await axe(`${doc} at 375 px`);
    }
    await openList('/license_usage.html?id=101');
    await page.screenshot({ path: path.join(SHOTS, 'narrow-license_usage.png') });
    await page.goto('/index.html');
    await page.locator('.navbar-toggler').click();
    await page.locator('#mainNav.show').waitFor();
    await page.screenshot({ path: path.join(SHOTS, 'narrow-index.png'), fullPage: true });
    await axe('/index.html at 375 px');
    await page.setViewportSize({ width: 1280, height: 900 });
    await assertClean('the narrow layout');
  });

  step('the site icon is served at /favicon.ico', async () => {
    const r = await page.request.get('/favicon.ico');
    assert.equal(r.status(), 200);
    const body = await r.body();
    assert.deepEqual([...body.subarray(0, 4)], [0, 0, 1, 0], 'an icon file');
    assert.equal(await page.locator('link[rel="icon"]').getAttribute('href'), '/favicon.ico');
    // Every page was checked by axe-core at least once.
    for (const doc of ['/login.html', '/index.html', '/licenses.html', '/license_edit.html?id=-1', '/license_usage.html?id=102',
      '/computers.html', '/computer_edit.html?id=-1', '/users.html', '/user_edit.html?id=-1', '/changepassword.html',
      '/changemypassword.html']) {
      assert.ok(axeChecked.has(doc), `${doc} was checked by axe-core`);
    }
  });
});
