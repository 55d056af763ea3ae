// Opens TABS tabs of a page in one headless Chromium, then rewrites the page's file, and prints,
// as JSON, how many tabs had loaded, how many reloaded within the time, and how long that took.
// With "no-shared-worker", the pages run as in a browser without SharedWorker: a stream per tab.
//   node tabs.mjs URL FILE TABS [no-shared-worker]
import fs from 'node:fs';
import puppeteer from 'puppeteer-core';

const [url, file, count] = [process.argv[2], process.argv[3], Number(process.argv[4])];
const withoutSharedWorker = process.argv[5] === 'no-shared-worker';
const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: 'new',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-extensions', '--disable-sync'],
});
const timer = setTimeout(() => { console.error('timed out'); process.exit(2); }, 120000);
try {
  const pages = [];
  let loaded = 0;
  for (let i = 0; i < count; ++i) {
    const page = await browser.newPage();
    if (withoutSharedWorker)
      await page.evaluateOnNewDocument(() => { delete window.SharedWorker; });
    pages.push(page);
    // A tab that cannot load (no connection left for it) counts as not loaded after 10 s.
    await page.goto(url, { waitUntil: 'load', timeout: 10000 }).then(() => { ++loaded; }, () => {});
  }
  await new Promise((resolve) => setTimeout(resolve, 1000));
  const changed = Date.now();
  const reloads = pages.map((page) => page.waitForNavigation({ timeout: 15000 }).then(() => Date.now() - changed, () => null));
  fs.appendFileSync(file, `<!-- exported again ${changed} -->\n`);
  const after = await Promise.all(reloads);
  const done = after.filter((ms) => ms !== null);
  console.log(JSON.stringify({ tabs: count, loaded, reloaded: done.length, slowest_ms: done.length ? Math.max(...done) : null }));
} finally {
  clearTimeout(timer);
  await browser.close();
}
