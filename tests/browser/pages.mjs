// Opens the status, about and configuration pages of a running server in
// headless Chromium and checks what a person would see: the pages render
// with their tables, nothing fails in the console, and the status page fits
// a phone's width. Then a burn runs on the emulated writer at speed 1 and
// the status page, left open, must show its progress bar advance without a
// reload. Screenshots of the status page are left for a look.
//
//   node pages.mjs CHROMIUM BASE_URL SCREENSHOT_DIR VDRIVE VDRIVE_DIR PORT
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';

const [executablePath, base, shots, vdrive, vdriveDir, port] = process.argv.slice(2);

// A protocol connection that hands back the lines of each reply; a reply
// ends with its "OK" or "ERR" line, and is waited for at most seconds.
function protocolClient(port) {
  const socket = connect({ host: '127.0.0.1', port: Number(port) });
  let buffered = '';
  const lines = [];
  let wake = null;
  socket.setEncoding('latin1');
  socket.on('data', (d) => {
    buffered += d;
    for (let nl; (nl = buffered.indexOf('\n')) >= 0;) {
      lines.push(buffered.slice(0, nl).replace(/\r$/, ''));
      buffered = buffered.slice(nl + 1);
    }
    if (wake) wake();
  });
  socket.on('close', () => { lines.push('ERR connection closed'); if (wake) wake(); });
  return {
    send: (text) => socket.write(text, 'latin1'),
    async reply(seconds = 120) {
      const out = [];
      const deadline = Date.now() + seconds * 1000;
      for (;;) {
        while (lines.length) {
          const l = lines.shift();
          out.push(l);
          if (l.startsWith('OK') || l.startsWith('ERR')) return out;
        }
        const left = deadline - Date.now();
        if (left <= 0) throw new Error(`no reply in ${seconds} s, only: ${out.join(' | ')}`);
        let timer;
        await new Promise((r) => { wake = r; timer = setTimeout(r, left); });
        clearTimeout(timer);
        wake = null;
      }
    },
    close: () => socket.end(),
  };
}

// The writer row as the page shows it now: state text and bar value, read in
// one step inside the page. Reading them with separate locators raced the
// page's own redraw: a bar counted just before the row turned to
// "fixating" was then waited for until the locator's time-out.
async function writerRow(page) {
  return page.evaluate(() => {
    const cells = document.querySelectorAll('#writers tr')[1]?.querySelectorAll('td') ?? [];
    const bar = cells[3]?.querySelector('progress');
    return { state: cells[2]?.innerText ?? '', value: bar ? Number(bar.getAttribute('value')) : -1 };
  });
}

// Asks test() every 100 ms until it gives something, for at most seconds
// of the clock (however long each asking takes).
async function until(what, seconds, test) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    const v = await test();
    if (v) return v;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`waited ${seconds} s for ${what}`);
}

// How long a page may take to load from the sanitizer build on a loaded
// machine.
const loadMs = 60000;

// Burns a few megabytes at emulated speed 1 while the status page is open:
// the writer row says "writing (cdrecord)" and its bar moves between two
// screenshots, /status.json agrees, and the row is "free" after the burn.
async function watchABurn(page, failures) {
  const vd = (...args) =>
    execFileSync(vdrive, args, { env: { ...process.env, VDRIVE_DIR: vdriveDir }, encoding: 'latin1' });
  vd('speed', '0,0,0', '1');
  await page.goto(base + '/', { waitUntil: 'load', timeout: loadMs });
  await page.evaluate(() => { window.sameDocument = true; });
  const c = protocolClient(port);
  const greeting = await c.reply();
  if (greeting.at(-1) !== 'OK connected') throw new Error(`greeting ${greeting}`);
  c.send('newSession\n');
  await c.reply();
  const size = 3 * 1024 * 1024;
  c.send(`putFile data.bin ${size} 644 1000000000\n`);
  c.send(Buffer.alloc(size, 'x').toString('latin1'));
  const stored = await c.reply();
  if (stored.at(-1) !== 'OK file stored') throw new Error(`putFile: ${stored}`);
  c.send('burnSession\n');
  const burnt = c.reply(300);
  // Looked at once the page has been watched; a failure before then must
  // not end the whole run as an unhandled rejection.
  burnt.catch(() => {});

  const first = await until('the writer writing with a bar', 60, async () => {
    // The writer's tray opens for the reservation; the user puts a CD-R in.
    if (vd('status', '0,0,0').includes('tray: open\n')) vd('insert', '0,0,0', 'cd-r');
    const row = await writerRow(page);
    return row.state === 'writing (cdrecord)' && row.value >= 0 ? row : null;
  });
  await page.screenshot({ path: join(shots, 'burn-1.png') });
  const json = await (await page.request.get(base + '/status.json')).json();
  const w = json.writers[0];
  if (w.state !== 'writing') failures.push(`status.json state "${w.state}" while writing`);
  if (!(w.percent >= first.value)) failures.push(`status.json percent ${w.percent} < ${first.value}`);
  const second = await until('the bar to advance', 30, async () => {
    const row = await writerRow(page);
    return row.value > first.value ? row : null;
  });
  await page.screenshot({ path: join(shots, 'burn-2.png') });
  if (!(await page.evaluate(() => window.sameDocument === true)))
    failures.push('the status page was reloaded to show the progress');
  const reply = await burnt;
  if (reply.at(-1) !== 'OK cdrecord success') failures.push(`burn: ${reply.at(-1)}`);
  await until('the writer free after the burn', 60, async () => (await writerRow(page)).state === 'free');
  c.close();
  console.log(`writer bar ${first.value}% then ${second.value}% during the burn`);
}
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
      const response = await page.goto(base + want.path, { waitUntil: 'load', timeout: loadMs });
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
        const polled = page.waitForResponse((r) => r.url().endsWith('/status.json'), { timeout: 30000 })
          .then((r) => r.status(), () => 0);
        if (await polled !== 200) failures.push(`${where}: no /status.json fetched in 30 s`);
        try {
          await until('the writer row redrawn as "free"', 30, async () => (await writerRow(page)).state === 'free');
        } catch (e) {
          failures.push(`${where}: ${e.message}, it says "${(await writerRow(page)).state}"`);
        }
        mkdirSync(shots, { recursive: true });
        await page.screenshot({ path: join(shots, `status-${width}.png`), fullPage: true });
      }
    }
    if (width === 1280) {
      try {
        await watchABurn(page, failures);
      } catch (e) {
        failures.push(`burn at ${width}px: ${e.message}`);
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
