// Opens the status, about and configuration pages of a running server in
// headless Chromium and checks what a person would see: the pages render
// with their tables, nothing fails in the console, and the status page fits
// a phone's width. A screenshot of the status page is left for a look.
//
//   node pages.mjs CHROMIUM BASE_URL SCREENSHOT_DIR
import { chromium } from 'playwright-core';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';

const [executablePath, base, shots] = process.argv.slice(2);
const root = process.getuid?.() === 0;

const browser = await chromium.launch({
  executablePath,
  headless: true,
  // Chromium refuses to start as root with its sandbox; anyone else keeps it.
  chromiumSandbox: !root,
  args: [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
  // Each launch gets a fresh, empty profile directory of its own.
  timeout: 30000,
});

const failures = [];
const pages = [
  { path: '/', title: /Status/, minTables: 6, text: 'Status of the burning station' },
  { path: '/about.html', title: /About/, minTables: 4, text: 'BSTserver 2.5.1b' },
  { path: '/config.html', title: /Configuration/, minTables: 0, text: 'portNo = ' },
];
try {
  for (const width of [1280, 375]) {
    const context = await browser.newContext({ viewport: { width, height: 900 } });
    const page = await context.newPage();
    const problems = [];
    page.on('console', (m) => { if (m.type() === 'error') problems.push(`console: ${m.text()}`); });
    page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()}: ${r.url()}`); });
    for (const want of pages) {
      const response = await page.goto(base + want.path, { waitUntil: 'load', timeout: 15000 });
      const where = `${want.path} at ${width}px`;
      if (response.status() !== 200) failures.push(`${where}: status ${response.status()}`);
      const title = await page.title();
      if (!want.title.test(title)) failures.push(`${where}: title "${title}"`);
      const tables = await page.locator('table').count();
      if (tables < want.minTables) failures.push(`${where}: ${tables} tables`);
      const body = await page.locator('body').innerText();
      if (!body.includes(want.text)) failures.push(`${where}: no "${want.text}"`);
      // The navigation of the header reaches every page.
      const links = await page.locator('header nav a').count();
      if (links !== 4) failures.push(`${where}: ${links} navigation links`);
      if (want.path === '/') {
        const wide = await page.evaluate(
          () => document.documentElement.scrollWidth > window.innerWidth + 1);
        if (wide) failures.push(`${where}: wider than the window`);
        // The page's script redraws the writer rows from /status.json
        // without a reload.
        const polled = page.waitForResponse((r) => r.url().endsWith('/status.json'), { timeout: 5000 })
          .then((r) => r.status(), () => 0);
        if (await polled !== 200) failures.push(`${where}: no /status.json fetched`);
        await page.waitForTimeout(200);
        const state = await page.locator('#writers tr').nth(1).locator('td').nth(2).innerText();
        if (state !== 'free') failures.push(`${where}: writer state "${state}" after a redraw`);
        mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: join(shots, `status-${width}.png`), fullPage: true });
      }
    }
    failures.push(...problems.map((p) => `${width}px: ${p}`));
    await context.close();
  }
} finally {
  await browser.close();
}

for (const f of failures) console.log(`FAIL ${f}`);
console.log(`${pages.length * 2} pages opened, ${failures.length} problems; screenshots in ${shots}`);
process.exit(failures.length ? 1 : 0);
