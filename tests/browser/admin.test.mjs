// The administration pages in a real browser (headless Debian chromium driven
// by playwright-core) against the real server: sign in, add licences through
// the edit form, search, filter and sort the list, export it to CSV, let the
// licence endpoint record a computer and disable it on its edit page, delete
// after the confirm dialog, sign out. Every page must load its style sheets,
// scripts, fonts and images without a failure or a script error. A
// screenshot of each list page is saved under $LS_TEST_OUTPUT/browser-admin.
// With LS_BROWSER_HTTPS=1 the same flow runs over HTTPS (a self-signed
// certificate from lsctl make-certificate): the first page is asked for on
// plain HTTP and must arrive over HTTPS, the session cookies must be Secure.
//
// Run: ctest -R browser (in a build dir), or by hand:
//   LS_BIN_DIR=build/bin LS_TEST_OUTPUT=build/test-output node --test tests/browser/
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';

import {
  ADMIN_PASSWORD, ADMIN_USER, OUTPUT_DIR, STEP_TIMEOUT_MS, Server, browserFlow, escapeRe,
  openPage, openDropdown, parseCsv,
} from './harness.mjs';

const HTTPS = process.env.LS_BROWSER_HTTPS === '1';
const SHOTS = path.join(OUTPUT_DIR, HTTPS ? 'browser-admin-https' : 'browser-admin');

const LICENSE_COLUMNS = ['ID', 'Product Name', 'License Type', 'Registration Name', 'Valid From',
  'Valid To', 'Users', 'Created', 'Created By'];

// The licence the endpoint hands out (its product is asked for below), with
// markup and an ampersand that must stay text, and a second one to sort by.
const PRODUCT = {
  PRODUCT_NAME: 'Product', LICENSE_TYPE: 'Site',
  REGISTRATION_NAME: 'Kestrel & Sons <b>Ltd</b><img src="x" onerror="window.ranMarkup=1">',
  LICENSE_KEY: 'KEY-1234-ABCD', CONTROL: 'CTRL "42"', NOTES: 'added by the browser test',
  VALID_TO: '2099-12-31T23:59:59',
};
const ZETA = {
  PRODUCT_NAME: 'Zeta Suite', LICENSE_TYPE: 'Single', REGISTRATION_NAME: 'Zeta Corp',
  LICENSE_KEY: 'ZKEY-9', CONTROL: 'ZC', NOTES: '', VALID_TO: '2098-06-30T12:00:00',
};

let server;
let browser;
let context;
let page;
const { step, report, assertClean, pathOf, screenshot, tableStarted } =
  browserFlow({ shots: SHOTS, timeout: 120000, page: () => page });

const ASSET_TYPES = new Set(['stylesheet', 'script', 'image', 'font']);
const EXPECTED_TYPE = { '.css': 'text/css', '.js': 'text/javascript' };

function watch(p) {
  p.on('response', (r) => {
    const req = r.request();
    const url = new URL(r.url());
    if (url.pathname === '/favicon.ico') return;
    if (req.resourceType() === 'document' && r.status() >= 400) {
      // The server's failure reply carries its message: show it.
      report(r.text().then((body) => `page ${url.pathname}${url.search}: status ${r.status()}: ${body.slice(0, 300)}`,
        () => `page ${url.pathname}${url.search}: status ${r.status()}`));
      return;
    }
    if (!ASSET_TYPES.has(req.resourceType())) return;
    if (r.status() !== 200) {
      report(`${req.resourceType()} ${url.pathname}: status ${r.status()}`);
      return;
    }
    const want = EXPECTED_TYPE[path.extname(url.pathname)];
    const type = (r.headers()['content-type'] || '').toLowerCase();
    if (want && !type.startsWith(want)) report(`${url.pathname}: content type "${type}"`);
  });
  p.on('requestfailed', (req) => {
    if (new URL(req.url()).pathname !== '/favicon.ico') {
      report(`${req.url()}: ${req.failure()?.errorText}`);
    }
  });
  p.on('pageerror', (e) => report(`script error: ${e.message}`));
  p.on('console', (m) => {
    // A failed page load shows here too, and is reported with its message above.
    if (m.type() === 'error' && !(m.location().url || '').endsWith('/favicon.ico')
        && !m.text().startsWith('Failed to load resource')) {
      report(`console error: ${m.text()} (${m.location().url || 'page'})`);
    }
  });
}

// Opens a list page and waits until its table has started.
async function openList(docPath) {
  await page.goto(docPath);
  assert.equal(pathOf(), docPath);
  await tableStarted();
  await assertClean(docPath);
  // The row menus' cog is a Font Awesome glyph: its font must have loaded.
  assert.ok(await page.evaluate(async () => { await document.fonts.ready; return document.fonts.check('14px FontAwesome'); }),
    `${docPath}: the icon font is not loaded`);
}

// The visible body rows of the data table as { field: text }.
async function tableRows() {
  return page.evaluate(() => {
    const fields = [...document.querySelectorAll('#table > thead > tr > th')].map((th) => th.dataset.field);
    return [...document.querySelectorAll('#table > tbody > tr')]
      .filter((tr) => !tr.classList.contains('no-records-found'))
      .map((tr) => Object.fromEntries([...tr.children].map((td, i) => [fields[i], td.innerText.trim()])));
  });
}

async function waitForRows(predicate, what) {
  const deadline = Date.now() + STEP_TIMEOUT_MS;
  let rows;
  for (;;) {
    rows = await tableRows();
    if (predicate(rows)) return rows;
    if (Date.now() > deadline) assert.fail(`${what}; the rows are ${JSON.stringify(rows)}`);
    await page.waitForTimeout(100);
  }
}

const row = (text) => page.locator('#table > tbody > tr').filter({
  has: page.locator('td', { hasText: new RegExp(`^${escapeRe(text)}$`) }),
});

// Opens the row menu of the row holding a cell with exactly this text and
// clicks one of its links.
async function rowMenu(text, link) {
  const r = row(text);
  const item = r.locator('.dropdown-menu a.dropdown-item', { hasText: new RegExp(`^${link}$`) });
  await openDropdown(r, item);
  await item.click();
}

async function addLicense(values) {
  await openList('/licenses.html');
  await page.locator('a[href="license_edit.html?id=-1"]').first().click();
  await page.waitForURL('**/license_edit.html?id=-1');
  await assertClean('/license_edit.html');
  assert.equal(await page.inputValue('[name="LICENSE_ID"]'), '-1');
  for (const [name, value] of Object.entries(values)) {
    await page.fill(`[name="${name}"]`, value);
  }
  await page.locator('form[action="license_save.html"] [type="submit"]').click();
  await page.waitForURL('**/licenses.html');
}

async function askEndpoint(computer, user, product) {
  const parameter = server.encode(`${computer};${user};${product}`);
  // Client installations speak plain HTTP, also when the console is on HTTPS.
  const r = await fetch(`${server.plainUrl}/getlicense.html?PARAMETER=${encodeURIComponent(parameter)}`,
    { signal: AbortSignal.timeout(STEP_TIMEOUT_MS) });
  assert.equal(r.status, 200);
  const body = await r.text();
  if (body === '') return null;
  // As a client reads it: the reply decoded and split at ";", then the key
  // and the control text (stored encoded) decoded once more.
  const fields = server.decode(body).split(';');
  assert.equal(fields.length, 3, `the reply has three fields: ${JSON.stringify(fields)}`);
  return [fields[0], server.decode(fields[1]), server.decode(fields[2])];
}

describe('administration pages in a browser', { timeout: 480000 }, () => {
  before(async () => {
    fs.mkdirSync(SHOTS, { recursive: true });
    server = await Server.start({ https: HTTPS });
    ({ browser, context, page } = await openPage(server, {
      acceptDownloads: true, viewport: { width: 1440, height: 900 },
      // The certificate is self-signed: no browser trusts it.
      ignoreHTTPSErrors: HTTPS,
    }));
    watch(page);
  });

  after(async () => {
    await context?.close().catch(() => {});
    await browser?.close().catch(() => {});
    await server?.close();
  });

  step('the sign-in page loads its public files and signs the administrator in', async () => {
    // Over HTTPS the bookmark of plain HTTP still leads to the console.
    await page.goto(HTTPS ? `${server.plainUrl}/licenses.html` : '/licenses.html');
    assert.equal(new URL(page.url()).origin, server.url, 'the console is on its own origin');
    assert.equal(pathOf(), '/login.html', 'a list page without sign-in goes to the sign-in page');
    await page.locator('input[name="username"]').waitFor();
    await page.waitForLoadState('networkidle');
    await assertClean('/login.html');
    await page.fill('input[name="username"]', ADMIN_USER);
    await page.fill('input[name="password"]', ADMIN_PASSWORD);
    await page.locator('form [type="submit"]').first().click();
    await page.waitForURL('**/index.html');
    await page.waitForLoadState('networkidle');
    await assertClean('/index.html');
    const cookies = await context.cookies();
    assert.ok(cookies.some((c) => c.name === 'SessionToken'), 'the session cookie is set');
    for (const c of cookies) assert.equal(c.secure, HTTPS, `${c.name} is Secure exactly over HTTPS`);
    const body = await page.locator('body').innerText();
    assert.match(body, new RegExp(`\\b${ADMIN_USER}\\b`), 'the start page names the signed-in user');
    assert.doesNotMatch(await page.content(), /#USERNAME#/);
    for (const document of ['licenses.html', 'computers.html', 'users.html', 'logout.html']) {
      assert.ok(await page.locator(`a[href$="${document}"]`).count() > 0, `the start page links to ${document}`);
    }
    await screenshot('index');
  });

  step('licences are added through the edit form and listed with their markup as text', async () => {
    await addLicense(PRODUCT);
    await addLicense(ZETA);
    await openList('/licenses.html');
    const headers = await page.$$eval('#table > thead > tr > th', (ths) => ths.map((th) => th.querySelector('.th-inner')?.innerText.trim() ?? ''));
    assert.deepEqual(headers, [...LICENSE_COLUMNS, '']);
    const rows = await tableRows();
    assert.deepEqual(rows.map((r) => r.PRODUCT_NAME), ['Product', 'Zeta Suite']);
    assert.equal(rows[0].REGISTRATION_NAME, PRODUCT.REGISTRATION_NAME);
    assert.equal(rows[0].LICENSE_TYPE, 'Site');
    assert.equal(rows[0].CREATED_BY, ADMIN_USER);
    assert.equal(await page.locator('#table td b, #table td img').count(), 0, 'no markup from a field is rendered');
    // The per-column filter lists are built from the cells too.
    await page.locator('#table select.bootstrap-table-filter-control-REGISTRATION_NAME').click();
    await page.keyboard.press('Escape');
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.ranMarkup), undefined, 'no script from a field runs');
    // The form shows the stored key and control decoded, as they were typed.
    await rowMenu('Product', 'View');
    await page.waitForURL(/\/license_edit\.html\?id=\d+$/);
    assert.equal(await page.inputValue('[name="LICENSE_KEY"]'), PRODUCT.LICENSE_KEY);
    assert.equal(await page.inputValue('[name="CONTROL"]'), PRODUCT.CONTROL);
    assert.equal(await page.inputValue('[name="REGISTRATION_NAME"]'), PRODUCT.REGISTRATION_NAME);
    await assertClean('/license_edit.html');
    await openList('/licenses.html');
    await screenshot('licenses');
  });

  step('the table search and the column filter find a licence', async () => {
    await openList('/licenses.html');
    // Typed key by key: the table searches on key events.
    const search = page.locator('.fixed-table-toolbar .search input');
    await search.pressSequentially('Zeta', { delay: 20 });
    await waitForRows((rows) => rows.length === 1 && rows[0].PRODUCT_NAME === 'Zeta Suite',
      'the search for "Zeta" shows the Zeta licence alone');
    await page.locator('.fixed-table-toolbar button[name="clearSearch"]').click();
    await waitForRows((rows) => rows.length === 2, 'clearing the search shows both licences');
    assert.equal(await search.inputValue(), '');
    const filter = page.locator('#table select.bootstrap-table-filter-control-PRODUCT_NAME');
    await filter.selectOption('Product');
    await waitForRows((rows) => rows.length === 1 && rows[0].PRODUCT_NAME === 'Product',
      'the product filter shows the chosen product alone');
    await filter.selectOption('');
    await waitForRows((rows) => rows.length === 2, 'an empty filter shows both licences');
    await assertClean('searching');
  });

  step('a click on a column caption sorts the list by it, a second click reverses it', async () => {
    const caption = page.locator('#table > thead > tr > th[data-field="PRODUCT_NAME"] .th-inner');
    const ascending = ['Product', 'Zeta Suite'];
    // The caption shows the direction; with remembered orders the first
    // click may sort either way, the second one turns it round.
    const sortedAs = async () => {
      const direction = (await caption.getAttribute('class')).match(/\b(asc|desc)\b/)?.[1];
      assert.ok(direction, 'the caption shows a sort direction');
      const want = direction === 'asc' ? ascending : [...ascending].reverse();
      await waitForRows((rows) => rows.map((r) => r.PRODUCT_NAME).join('|') === want.join('|'),
        `${direction}ending order by product`);
      return direction;
    };
    await caption.click();
    await caption.and(page.locator('.asc, .desc')).waitFor();
    const first = await sortedAs();
    await caption.click();
    await caption.and(page.locator(first === 'asc' ? '.desc' : '.asc')).waitFor();
    await sortedAs();
    await assertClean('sorting');
  });

  step('the list exports to a CSV file with the captions and every row as shown', async () => {
    await page.locator('.fixed-table-toolbar .export button').click();
    const download = page.waitForEvent('download');
    await page.locator('.fixed-table-toolbar .export .dropdown-item[data-type="csv"]').click();
    const file = await download;
    const saved = path.join(SHOTS, 'licenses.csv');
    await file.saveAs(saved);
    assert.equal(file.suggestedFilename(), 'licenses.csv');
    const csv = parseCsv(fs.readFileSync(saved, 'utf8')).filter((r) => r.some((c) => c !== ''));
    assert.deepEqual(csv[0], LICENSE_COLUMNS);
    assert.equal(csv.length, 3, `a caption row and two licences: ${JSON.stringify(csv)}`);
    const shown = await tableRows();
    assert.deepEqual(csv.slice(1).map((r) => r[1]), shown.map((r) => r.PRODUCT_NAME));
    const product = csv.find((r) => r[1] === 'Product');
    assert.equal(product[2], 'Site');
    assert.equal(product[3], PRODUCT.REGISTRATION_NAME);
    assert.equal(product[8], ADMIN_USER);
    await assertClean('exporting');
  });

  step('a computer the endpoint recorded is disabled on its edit page', async () => {
    assert.deepEqual(await askEndpoint('PC1', 'user', 'Product'),
      [PRODUCT.REGISTRATION_NAME, PRODUCT.LICENSE_KEY, PRODUCT.CONTROL]);
    await openList('/computers.html');
    let rows = await tableRows();
    assert.deepEqual(rows.map((r) => [r.COMPUTER_NAME, r.COMPUTER_DISABLED, r.NUMBER_OF_REQUESTS]),
      [['PC1', 'No', '1']]);
    await screenshot('computers');
    await rowMenu('PC1', 'View');
    await page.waitForURL('**/computer_edit.html?id=PC1');
    await assertClean('/computer_edit.html');
    assert.equal(await page.inputValue('[name="COMPUTER_NAME"]'), 'PC1');
    const box = page.locator('input[type="checkbox"][name="COMPUTER_DISABLED"]');
    assert.equal(await box.isChecked(), false);
    await box.check();
    await page.locator('form[action="computer_save.html"] [type="submit"]').click();
    await page.waitForURL('**/computers.html');
    await openList('/computers.html');
    rows = await tableRows();
    assert.deepEqual(rows.map((r) => [r.COMPUTER_NAME, r.COMPUTER_DISABLED]), [['PC1', 'Yes']]);
    assert.equal(await askEndpoint('PC1', 'user', 'Product'), null, 'a disabled computer gets no licence');
  });

  step('the usage and user lists show the hand-out and the administrator', async () => {
    await openList('/licenses.html');
    const id = (await tableRows()).find((r) => r.PRODUCT_NAME === 'Product').LICENSE_ID;
    await rowMenu('Product', 'View License Users');
    await page.waitForURL(`**/license_usage.html?id=${id}`);
    await tableStarted();
    await assertClean('/license_usage.html');
    const usage = await tableRows();
    assert.deepEqual(usage.map((r) => [r.COMPUTER_NAME, r.OS_USER]), [['PC1', 'user']]);
    await screenshot('license_usage');
    await openList('/users.html');
    const users = await tableRows();
    assert.deepEqual(users.map((r) => r.USER_NAME), [ADMIN_USER]);
    await screenshot('users');
  });

  step('a delete link asks first and deletes only when confirmed', async () => {
    await openList('/licenses.html');
    const dialogs = [];
    const deletes = [];
    const onRequest = (req) => { if (req.url().includes('/license_delete.html')) deletes.push(req.url()); };
    page.on('request', onRequest);
    try {
      page.once('dialog', (d) => { dialogs.push(d.type()); d.dismiss(); });
      await rowMenu('Zeta Suite', 'Delete');
      await page.waitForTimeout(500);
      assert.deepEqual(dialogs, ['confirm']);
      assert.deepEqual(deletes, [], 'a dismissed delete sends nothing');
      assert.equal((await tableRows()).length, 2);
      page.once('dialog', (d) => { dialogs.push(d.type()); d.accept(); });
      const deleted = page.waitForResponse((r) => r.url().includes('/license_delete.html'));
      await rowMenu('Zeta Suite', 'Delete');
      assert.equal((await deleted).status(), 302);
      await page.waitForURL('**/licenses.html');
      await page.waitForLoadState('load');
    } finally {
      page.off('request', onRequest);
    }
    assert.equal(deletes.length, 1);
    await openList('/licenses.html');
    assert.deepEqual((await tableRows()).map((r) => r.PRODUCT_NAME), ['Product']);
    assert.deepEqual(dialogs, ['confirm', 'confirm']);
  });

  step('signing out ends the sign-in', async () => {
    await page.locator('a[href$="logout.html"]').first().click();
    await page.waitForURL('**/login.html');
    await page.goto('/licenses.html');
    assert.equal(pathOf(), '/login.html', 'after sign-out a list page goes to the sign-in page');
    await assertClean('after sign-out');
  });
});
