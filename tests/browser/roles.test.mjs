// Roles and sessions in a real browser against the real server. With
// [session] concurrent = true an administrator and a Viewer are signed in at
// once in two browser contexts, neither signing the other out; the Viewer's
// console shows every list, usage, seat and denial page without one control
// that changes anything (no Add, Delete, Save or Release, no user or
// password pages, the forms' fields disabled), is refused a change it is sent
// to directly, and axe-core finds no serious or critical problem on its
// pages. Without the setting the one remembered sign-in of the original: the
// second sign-in ends the first. Screenshots go to $LS_TEST_OUTPUT/browser-roles.
import { after, before, describe } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  ADMIN_PASSWORD, ADMIN_USER, OUTPUT_DIR, STEP_TIMEOUT_MS, Server, assertAxeClean, browserFlow, launchBrowser, watchPage,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SHOTS = path.join(OUTPUT_DIR, 'browser-roles');
const LICENSE_ID = 301;
const VIEWER = 'watcher';
const VIEWER_PASSWORD = 'look-only';

// The pages a Viewer may open, each with its data table or without one.
const VIEWER_PAGES = [
  ['/index.html', false],
  ['/licenses.html', true],
  [`/license_edit.html?id=${LICENSE_ID}`, false],
  [`/license_usage.html?id=${LICENSE_ID}`, true],
  [`/license_seats.html?id=${LICENSE_ID}`, true],
  ['/denials.html', true],
  ['/computers.html', true],
  ['/computer_edit.html?id=PC-1', false],
];

let server;
let browser;
const contexts = {};
const pages = {};
let current = null;  // the page the flow's helpers work on
const { step, report, assertClean, pathOf, screenshot, tableStarted } =
  browserFlow({ shots: SHOTS, timeout: 120000, page: () => current });

function watch(p) {
  watchPage(p, report, ['stylesheet', 'script', 'image', 'font']);
}

// A browser context of its own (its own cookies) with one page.
async function openContext(name) {
  contexts[name] = await browser.newContext({ baseURL: server.url, viewport: { width: 1280, height: 900 } });
  pages[name] = await contexts[name].newPage();
  pages[name].setDefaultTimeout(STEP_TIMEOUT_MS);
  pages[name].setDefaultNavigationTimeout(STEP_TIMEOUT_MS);
  watch(pages[name]);
  current = pages[name];
}

async function signIn(name, user, password) {
  current = pages[name];
  await current.goto('/login.html');
  await current.fill('input[name="username"]', user);
  await current.fill('input[name="password"]', password);
  await current.locator('form [type="submit"]').first().click();
  await current.waitForURL('**/index.html');
  await assertClean(`${name}'s start page`);
}

// Whether the page of that context is still signed in: a list page loads
// instead of the sign-in page.
async function signedIn(name) {
  current = pages[name];
  await current.goto('/licenses.html');
  return pathOf() === '/licenses.html';
}

async function axe(where) {
  await assertAxeClean(current, where);
}

// Every control of the page that would change something, or lead to a page
// of administrators, whether shown or not: links to deletes, the user and
// password pages and empty forms; submit buttons; enabled fields of forms
// that save; the seats' release forms.
async function changeControls() {
  return current.evaluate(() => {
    const found = [];
    const refused = /(_delete\.html|(^|\/)users\.html|user_edit\.html|changepassword\.html|changemypassword\.html|[?&]id=-1(&|$))/;
    for (const a of document.querySelectorAll('a[href]')) {
      if (refused.test(a.getAttribute('href'))) found.push(`link ${a.getAttribute('href')}`);
    }
    for (const b of document.querySelectorAll('button[type="submit"], input[type="submit"], button:not([type])')) {
      if (b.closest('form')) found.push(`submit ${b.outerHTML.slice(0, 80)}`);
    }
    for (const f of document.querySelectorAll('form')) {
      const action = f.getAttribute('action') || '';
      if (!/(_save|_release|password)\.html/.test(action)) continue;
      const live = [...f.elements].filter((e) => !e.matches(':disabled') && e.type !== 'hidden');
      if (live.length) found.push(`form ${action} with ${live.length} enabled fields`);
    }
    return found;
  });
}

describe('roles and concurrent sessions in a browser', { timeout: 600000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    server = await Server.start({ env: { LS_SESSION_CONCURRENT: 'true' } });
    const digest = crypto.createHash('md5').update(Buffer.from(VIEWER_PASSWORD, 'latin1')).digest('hex');
    server.sql(`
      INSERT INTO USERS (USER_ID, USER_NAME, USER_PASSWORD, USER_DISABLED) VALUES (70, '${VIEWER}', '${digest}', 0);
      INSERT INTO USER_ROLES (USER_ID, ROLE) VALUES (70, 'Viewer');
      INSERT INTO LICENSES (LICENSE_ID, PRODUCT_NAME, REGISTRATION_NAME, LICENSE_TYPE, VALID_TO,
                            LICENSE_KEY, CONTROL, USERS)
        VALUES (${LICENSE_ID}, 'Watched', 'Watched Ltd', 'Site', '2099-12-31 23:59:59.000', 'K', 'C', 1);
      INSERT INTO LICENSE_SEATS (LICENSE_ID, SEATS, LEASE_DAYS) VALUES (${LICENSE_ID}, 2, 30);
      INSERT INTO LICENSE_ALLOCATION (LICENSE_ID, LICENSE_ALOCATION_ID, COMPUTER_NAME, OS_USER, REQUEST_DATE)
        VALUES (${LICENSE_ID}, 1, 'PC-1', 'ann', '2026-01-05 10:00:00.000');
      INSERT INTO SEAT_HOLDERS (LICENSE_ID, COMPUTER_NAME, OS_USER, FIRST_DATE, LAST_DATE)
        VALUES (${LICENSE_ID}, 'PC-1', 'ann', '2026-01-05 10:00:00.000', '2099-01-01 00:00:00.000');
      INSERT INTO DENIALS (DENIAL_DATE, COMPUTER_NAME, OS_USER, PRODUCT_NAME, LICENSE_ID, REASON)
        VALUES ('2026-01-06 09:00:00.000', 'PC-2', 'bob', 'Watched', ${LICENSE_ID}, 'every seat taken');
      INSERT INTO COMPUTERS (COMPUTER_NAME, COMPUTER_DISABLED, NUMBER_OF_REQUESTS) VALUES ('PC-1', 0, 1);
    `);
    browser = await launchBrowser();
  });

  after(async () => {
    for (const c of Object.values(contexts)) await c.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.close();
  });

  step('an administrator and a Viewer sign in in two browsers at once', async () => {
    await openContext('admin');
    await openContext('viewer');
    await signIn('admin', ADMIN_USER, ADMIN_PASSWORD);
    await signIn('viewer', VIEWER, VIEWER_PASSWORD);
    assert.equal(await signedIn('admin'), true, "the Viewer's sign-in kept the administrator's");
    assert.equal(await signedIn('viewer'), true);
    // The administrator's console offers everything.
    current = pages.admin;
    await current.goto('/licenses.html');
    await tableStarted();
    assert.ok((await changeControls()).length > 0, "an administrator's list has its change controls");
  });

  step("the Viewer's console shows every page it may read, without change controls", async () => {
    current = pages.viewer;
    for (const [docPath, table] of VIEWER_PAGES) {
      const response = await current.goto(docPath);
      assert.equal(response.status(), 200, docPath);
      assert.equal(pathOf(), docPath.replace(/\?.*$/, ''));
      if (table) await tableStarted();
      await assertClean(docPath);
      assert.deepEqual(await changeControls(), [], `${docPath} offers a Viewer a change`);
      await axe(`${docPath} as a Viewer`);
      await screenshot(docPath.replace(/^\//, '').replace(/\.html.*$/, ''));
    }
    // The data is there: the seat holder, the denial, the licence's fields.
    await current.goto(`/license_edit.html?id=${LICENSE_ID}`);
    assert.equal(await current.inputValue('[name="PRODUCT_NAME"]'), 'Watched');
    assert.equal(await current.locator('[name="PRODUCT_NAME"]').isDisabled(), true);
    await current.goto(`/license_seats.html?id=${LICENSE_ID}`);
    await tableStarted();
    assert.match(await current.locator('#table > tbody').innerText(), /PC-1/);
    assert.equal(await current.locator('#table button', { hasText: 'Release' }).count(), 0);
    // The navigation names the signed-in Viewer and has no Users entry.
    assert.equal((await current.locator('#signedInUser').innerText()).trim(), VIEWER);
    assert.equal(await current.locator('nav a', { hasText: 'Users' }).count(), 0);
  });

  step('a change sent directly is refused and stores nothing', async () => {
    current = pages.viewer;
    const before = server.sql('SELECT count(*) AS n FROM LICENSES;');
    const response = await current.goto(`/license_delete.html?id=${LICENSE_ID}`);
    assert.equal(response.status(), 403);
    assert.match(await current.locator('body').innerText(), /Viewer/);
    assert.deepEqual(server.sql('SELECT count(*) AS n FROM LICENSES;'), before);
    assert.equal((await current.goto('/users.html')).status(), 403);
    assert.equal(await signedIn('viewer'), true, 'a refusal does not sign the Viewer out');
  });

  step("signing out ends that user's sessions only", async () => {
    current = pages.admin;
    await current.goto('/logout.html');
    assert.equal(pathOf(), '/login.html');
    assert.equal(await signedIn('admin'), false);
    assert.equal(await signedIn('viewer'), true);
  });
});

describe('the one remembered sign-in without concurrent sessions', { timeout: 300000 }, () => {
  let plain;
  let b;
  let last = null;
  const ctx = {};
  const flow = browserFlow({ shots: SHOTS, timeout: 120000, page: () => last });

  before(async () => {
    plain = await Server.start();
    b = await launchBrowser();
  });

  after(async () => {
    for (const c of Object.values(ctx)) await c.close().catch(() => {});
    await b?.close().catch(() => {});
    await plain?.close();
  });

  flow.step('a second browser signing in signs the first out', async () => {
    const signInOn = async (name) => {
      ctx[name] = await b.newContext({ baseURL: plain.url });
      const p = await ctx[name].newPage();
      p.setDefaultTimeout(STEP_TIMEOUT_MS);
      await p.goto('/login.html');
      await p.fill('input[name="username"]', ADMIN_USER);
      await p.fill('input[name="password"]', ADMIN_PASSWORD);
      await p.locator('form [type="submit"]').first().click();
      await p.waitForURL('**/index.html');
      last = p;
      return p;
    };
    const first = await signInOn('first');
    const second = await signInOn('second');
    await second.goto('/licenses.html');
    assert.equal(new URL(second.url()).pathname, '/licenses.html');
    await first.goto('/licenses.html');
    assert.equal(new URL(first.url()).pathname, '/login.html', 'the first browser is signed out');
  });
});
