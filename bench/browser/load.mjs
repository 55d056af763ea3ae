// Loads a page in headless Chromium and prints, as JSON, the time to the load event and the
// bytes that went over the network: once with an empty cache (a first visit), then again in the
// same browser (a revisit, where the cache revalidates).
//   node load.mjs URL
import puppeteer from 'puppeteer-core';

const url = process.argv[2];
const browser = await puppeteer.launch({
  executablePath: '/usr/bin/chromium',
  headless: 'new',
  args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
         '--disable-component-update', '--disable-extensions', '--disable-sync'],
});
const timer = setTimeout(() => { console.error('timed out'); process.exit(2); }, 180000);
try {
  const page = await browser.newPage();
  const cdp = await page.target().createCDPSession();
  await cdp.send('Network.enable');
  let bytes = 0;
  cdp.on('Network.loadingFinished', (event) => { bytes += event.encodedDataLength; });
  const visit = async () => {
    bytes = 0;
    await page.goto(url, { waitUntil: 'load', timeout: 170000 });
    const loaded = await page.evaluate(() => performance.getEntriesByType('navigation')[0].loadEventStart);
    return { ms: loaded, bytes };
  };
  const first = await visit();
  const again = await visit();
  console.log(JSON.stringify({ first, again }));
} finally {
  clearTimeout(timer);
  await browser.close();
}
