// Times the reports page in Chromium (Playwright, Debian's chromium): from
// the click on a preset until the page shows that period's figures and
// charts, and from navigation for the default 30 days. Run by
// bench/report_bench.py, which starts the server:
//     node bench/report_page.mjs URL USER PASSWORD [REPEATS]
import { launchBrowser } from '../tests/browser/harness.mjs';

const [url, user, password, repeatText] = process.argv.slice(2);
const repeats = Number(repeatText || 3);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ baseURL: url, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.setDefaultTimeout(120000);
  await page.goto('/login.html');
  await page.fill('input[name="username"]', user);
  await page.fill('input[name="password"]', password);
  await page.locator('form [type="submit"]').first().click();
  await page.waitForURL('**/index.html');
  const shownWith = (stepName) => page.waitForFunction(
    (s) => (document.body.getAttribute('data-report') || '').split('/')[2] === s &&
      !document.body.hasAttribute('aria-busy') && document.querySelectorAll('canvas').length >= 4,
    stepName, { polling: 10 });
  const results = { navigation30Days: [], preset12Months: [] };
  for (let i = 0; i < repeats; i++) {
    let t = Date.now();
    await page.goto('/reports.html');
    await shownWith('day');
    results.navigation30Days.push(Date.now() - t);
    await page.evaluate(() => document.body.removeAttribute('data-report'));
    t = Date.now();
    await page.locator('#periodPresets label', { hasText: '12 months' }).click();
    await shownWith('week');
    results.preset12Months.push(Date.now() - t);
  }
  process.stdout.write(JSON.stringify(results) + '\n');
} finally {
  await browser.close();
}
