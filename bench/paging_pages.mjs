// The paged list pages in Chromium (Playwright): for the usage page of
// licence 1 and the computers page, the time from navigation start until the
// table shows its first row, and how long a search and a sort take until
// the table shows their rows. Run by bench/paging_bench.py --pages:
//
//   node bench/paging_pages.mjs URL LOGIN_NAME SESSION_TOKEN [REPEAT]
import { loadPlaywright, CHROMIUM } from '../tests/browser/harness.mjs';

const [url, loginName, sessionToken, repeatText] = process.argv.slice(2);
const repeat = Number(repeatText || 5);
const { chromium } = await loadPlaywright();
const browser = await chromium.launch({
  executablePath: CHROMIUM, args: ['--headless', '--no-sandbox', '--disable-gpu'], timeout: 60000,
});
const host = new URL(url).hostname;
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function measure(docPath, search, sortField) {
  const first = [];
  const searched = [];
  const sorted = [];
  for (let n = 0; n < repeat; n++) {
    const context = await browser.newContext({ baseURL: url });
    await context.addCookies([
      { name: 'LoginName', value: loginName, domain: host, path: '/' },
      { name: 'SessionToken', value: sessionToken, domain: host, path: '/' },
    ]);
    const page = await context.newPage();
    page.setDefaultTimeout(60000);
    await page.goto(docPath, { waitUntil: 'commit' });
    // performance.now() counts from the navigation's start.
    first.push(await page.waitForFunction(
      () => document.querySelector('#table > tbody > tr[data-index="0"]') && performance.now(),
      null, { polling: 'raf' }).then((h) => h.jsonValue()));
    await page.waitForLoadState('networkidle');
    const box = page.locator('.fixed-table-toolbar .search input');
    let t0 = Date.now();
    await box.fill(search);
    await box.press('Enter');
    await page.waitForResponse((r) => r.url().includes('.json') && r.url().includes('search='));
    await page.waitForFunction((s) => {
      const row = document.querySelector('#table > tbody > tr[data-index="0"]');
      return row && row.innerText.includes(s);
    }, search, { polling: 'raf' });
    searched.push(Date.now() - t0);
    await box.fill('');
    await box.press('Enter');
    await page.waitForResponse((r) => r.url().includes('.json'));
    await page.waitForLoadState('networkidle');
    t0 = Date.now();
    const answered = page.waitForResponse((r) => r.url().includes('.json') && r.url().includes(`sort=${sortField}`));
    await page.locator(`th[data-field="${sortField}"] .sortable`).click();
    await answered;
    await page.waitForLoadState('networkidle');
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
    sorted.push(Date.now() - t0);
    await context.close();
  }
  console.log(`${docPath}: first rows ${median(first).toFixed(0)} ms (median of ${repeat}; `
    + `min ${Math.min(...first).toFixed(0)}, max ${Math.max(...first).toFixed(0)}), `
    + `search '${search}' ${median(searched)} ms, sort by ${sortField} ${median(sorted)} ms`);
}

try {
  await measure('/license_usage.html?id=1', 'WS-000123', 'REQUEST_DATE');
  await measure('/computers.html', 'WS-09999', 'NUMBER_OF_REQUESTS');
} finally {
  await browser.close();
}
