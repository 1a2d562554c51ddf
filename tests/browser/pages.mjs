// Opens every page of a running server in headless Chromium, as a person on
// a desktop (1280 px) and on a phone (375 px) would, in English and German,
// in each state of the station: idle, a writer reserved, a burn being
// written, after a burn that failed, and (a second server) a configuration
// error. Every page is checked with html-validate (its recommended rules,
// on the markup the server sent) and axe-core (WCAG 2.1 A/AA and best
// practice, on the page as shown); it must not be wider than the window,
// must have its header's navigation and must log nothing into the console.
// A burn at emulated speed 1 must move the writer's bar without a reload.
// The page of a job (/job/N) is checked the same way while the job waits
// in the line, while its writer is reserved, while it writes (its bar must
// move as well), and after it ended: finished, cancelled and failed.
// The status page is looked at over HTTPS too (TLS_URL, the station's
// encrypted port): it must say it came encrypted and poll /status.json
// there; Node checks the certificate against the test's authority
// (NODE_EXTRA_CA_CERTS), Chromium trusts the station's key (SPKI, its
// SHA-256 in base64) and nothing else. Screenshots of every page are left
// in SCREENSHOT_DIR.
//
//   node pages.mjs CHROMIUM BASE_URL BROKEN_URL SCREENSHOT_DIR VDRIVE VDRIVE_DIR PORT TLS_URL SPKI
import { chromium } from 'playwright-core';
import { HtmlValidate } from 'html-validate';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { connect } from 'node:net';
import { join } from 'node:path';

const [executablePath, base, broken, shots, vdrive, vdriveDir, port, tlsBase, spki] = process.argv.slice(2);
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const validator = new HtmlValidate({ extends: ['html-validate:recommended'] });
const vd = (...args) =>
  execFileSync(vdrive, args, { env: { ...process.env, VDRIVE_DIR: vdriveDir }, encoding: 'latin1' });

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

// A client with a project of size bytes, ready for its burnSession.
async function clientWithProject(user, size) {
  const c = protocolClient(port);
  const greeting = await c.reply();
  if (greeting.at(-1) !== 'OK connected') throw new Error(`greeting ${greeting}`);
  c.send(`user 1 ${user}\n`);
  await c.reply();
  c.send('newSession\n');
  await c.reply();
  c.send(`putFile data.bin ${size} 644 1000000000\n`);
  c.send(Buffer.alloc(size, 'x').toString('latin1'));
  const stored = await c.reply();
  if (stored.at(-1) !== 'OK file stored') throw new Error(`putFile: ${stored}`);
  return c;
}

// The writer row as the page shows it now: state text and bar value, read in
// one step inside the page. Reading them with separate locators raced the
// page's own redraw: a bar counted just before the row turned to
// "fixating" was then waited for until the locator's time-out.
async function writerRow(page) {
  return page.evaluate(() => {
    const cells = document.querySelectorAll('#writers tbody tr')[0]?.querySelectorAll('td') ?? [];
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

// The writer's state in /status.json.
async function writerState(url = base) {
  const r = await fetch(url + '/status.json');
  return (await r.json()).writers[0].state;
}

// How long a page may take to load from the sanitizer build on a loaded
// machine.
const loadMs = 60000;

const languages = [
  { code: 'en', header: 'en', status: 'Status of the burning station', writers: 'Writers' },
  { code: 'de', header: 'de', status: 'Zustand der Brennstation', writers: 'Brenner' },
];
const widths = [1280, 375];
const allPages = [
  { path: '/', name: 'status', title: { en: /Status/, de: /Status/ } },
  { path: '/about.html', name: 'about', title: { en: /About/, de: /Über/ }, text: 'BSTserver 2.5.1b' },
  { path: '/config.html', name: 'config', title: { en: /Configuration/, de: /Konfiguration/ }, text: 'portNo = ' },
  { path: '/emberdesk/', name: 'client', title: { en: /Desktop client/, de: /Desktop-Programm/ } },
  { path: '/no/such/page.html', name: '404', status: 404, title: { en: /Not Found/, de: /Nicht gefunden/ } },
];

// The page of job n, which the client learnt from its HINT line.
const jobPage = (n) => ({
  path: `/job/${n}`, name: `job${n}`, title: { en: new RegExp(`Job ${n}\\b`), de: new RegExp(`Auftrag ${n}\\b`) },
});
// The number from a reply's "HINT job N /job/N".
function jobNumber(lines) {
  const m = lines.map((l) => /^HINT job (\d+) \/job\/\1$/.exec(l)).find((x) => x);
  if (!m) throw new Error(`no job line in ${lines.join(' | ')}`);
  return Number(m[1]);
}
// The job's state and result in its document.
async function jobState(n) {
  const doc = await (await fetch(`${base}/job/${n}.json`)).json();
  return doc.state === 'ended' ? `ended ${doc.result}` : doc.state;
}

const failures = [];
let checked = 0;

// One page in one state, language and width: what html-validate says of
// the markup as sent, what axe-core says of the page as shown, the width,
// the navigation, and a screenshot.
async function checkPage(contexts, url, want, state, prepare) {
  for (const lang of languages) {
    const sent = await fetch(url + want.path, { headers: { 'Accept-Language': lang.header } });
    const html = await sent.text();
    const where0 = `${state} ${want.path} ${lang.code}`;
    if (sent.status !== (want.status ?? 200)) failures.push(`${where0}: status ${sent.status}`);
    const report = await validator.validateString(html);
    for (const r of report.results) {
      for (const m of r.messages) {
        failures.push(`${where0}: html-validate ${m.ruleId} at ${m.line}:${m.column}: ${m.message}`);
      }
    }
    for (const width of widths) {
      const page = contexts[`${lang.code}-${width}`];
      const where = `${where0} at ${width}px`;
      await page.goto(url + want.path, { waitUntil: 'load', timeout: loadMs });
      if (prepare) await prepare(page, where);
      const title = await page.title();
      if (!want.title[lang.code].test(title)) failures.push(`${where}: title "${title}"`);
      const body = await page.locator('body').innerText();
      if (want.text && !body.includes(want.text)) failures.push(`${where}: no "${want.text}"`);
      const links = await page.locator('header nav a').count();
      if (links !== 4) failures.push(`${where}: ${links} navigation links`);
      const wide = await page.evaluate(() => {
        const view = document.documentElement.clientWidth;
        const out = [];
        if (document.documentElement.scrollWidth > view + 1)
          out.push(`the page is ${document.documentElement.scrollWidth}px wide`);
        // Text kept for screen readers only sits in a box of one pixel.
        const hidden = (e) => {
          for (let a = e; a; a = a.parentElement) {
            const r = a.getBoundingClientRect();
            if (getComputedStyle(a).overflow !== 'visible' && r.width <= 1 && r.height <= 1) return true;
          }
          return false;
        };
        // What sticks out of the view, or is cut off inside a box of its own.
        const name = (e) => `<${e.localName}${e.id ? '#' + e.id : ''}>`;
        for (const e of document.body.querySelectorAll('*')) {
          const r = e.getBoundingClientRect();
          if (r.width > 0 && (r.right > view + 1 || r.left < -1) && !hidden(e))
            out.push(`${name(e)} reaches ${Math.round(r.left)}..${Math.round(r.right)}px`);
          if (e.scrollWidth > e.clientWidth + 1 && getComputedStyle(e).overflowX !== 'visible' && !hidden(e))
            out.push(`${name(e)} cuts off ${e.scrollWidth - e.clientWidth}px of its content`);
        }
        return out.slice(0, 5);
      });
      for (const w of wide) failures.push(`${where}: ${w}`);
      await page.addScriptTag({ content: axeSource });
      const axe = await page.evaluate(async () =>
        // eslint-disable-next-line no-undef
        await axe.run(document, {
          runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'] },
        }));
      for (const v of axe.violations) {
        const nodes = v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ');
        failures.push(`${where}: axe ${v.id} (${v.impact}): ${v.help} — ${nodes}`);
      }
      await page.screenshot({ path: join(shots, `${state}-${want.name}-${lang.code}-${width}.png`), fullPage: true });
      checked++;
    }
  }
}

// The page left open during a burn at speed 1: the writer row says
// "writing (cdrecord)" and its bar moves between two screenshots, and
// /status.json agrees.
async function watchTheBar(page) {
  await page.goto(base + '/', { waitUntil: 'load', timeout: loadMs });
  await page.evaluate(() => { window.sameDocument = true; });
  const first = await until('the writer writing with a bar', 60, async () => {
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
  console.log(`writer bar ${first.value}% then ${second.value}% during the burn`);
}

// The job's page left open while its job writes: its bar moves without a
// reload, as the status page's does.
async function watchTheJobBar(page, n) {
  await page.goto(`${base}/job/${n}`, { waitUntil: 'load', timeout: loadMs });
  await page.evaluate(() => { window.sameDocument = true; });
  const bar = () => page.evaluate(() => {
    const p = document.querySelector('#job-done progress');
    return p ? Number(p.value) : -1;
  });
  const first = await until('the job page with a bar', 60, async () => {
    const v = await bar();
    return v >= 0 ? { value: v } : null;
  });
  const second = await until('the job\'s bar to advance', 30, async () => {
    const v = await bar();
    return v > first.value ? { value: v } : null;
  });
  await page.screenshot({ path: join(shots, 'job-burn-2.png') });
  if (!(await page.evaluate(() => window.sameDocument === true)))
    failures.push('the job page was reloaded to show the progress');
  console.log(`job bar ${first.value}% then ${second.value}% during the burn`);
}

// The tray opens for a reservation: the user puts a blank disc in.
function insertWhenAsked() {
  if (vd('status', '0,0,0').includes('tray: open\n')) vd('insert', '0,0,0', 'cd-r');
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
    // The station's certificate comes from the test's own authority.
    `--ignore-certificate-errors-spki-list=${spki}`,
  ],
  // Each launch gets a fresh, empty profile directory of its own.
  timeout: 30000,
});

mkdirSync(shots, { recursive: true });
const contexts = {};
const problems = [];
try {
  for (const lang of languages) {
    for (const width of widths) {
      const context = await browser.newContext({
        viewport: { width, height: 900 },
        locale: lang.code,
        extraHTTPHeaders: { 'Accept-Language': lang.header },
      });
      const page = await context.newPage();
      const at = `${lang.code} ${width}px`;
      // The 404 page is asked for on purpose: its status is no problem,
      // nor is a poll of the status page cut short by the next page.
      page.on('console', (m) => {
        if (m.type() === 'error' && !page.url().includes('/no/such/')) problems.push(`${at} console: ${m.text()}`);
      });
      page.on('pageerror', (e) => problems.push(`${at} page error: ${e.message}`));
      page.on('requestfailed', (r) => {
        if (r.failure()?.errorText !== 'net::ERR_ABORTED') problems.push(`${at} request failed: ${r.url()}`);
      });
      page.on('response', (r) => {
        if (r.status() >= 400 && !r.url().includes('/no/such/')) problems.push(`${at} ${r.status()}: ${r.url()}`);
      });
      contexts[`${lang.code}-${width}`] = page;
    }
  }

  // Idle: every page.
  for (const want of allPages) {
    await checkPage(contexts, base, want, 'idle', want.path === '/' ? async (page, where) => {
      // The page's script redraws the writer rows from /status.json
      // without a reload.
      const polled = page.waitForResponse((r) => r.url().endsWith('/status.json'), { timeout: 30000 })
        .then((r) => r.status(), () => 0);
      if (await polled !== 200) failures.push(`${where}: no /status.json fetched in 30 s`);
    } : null);
  }

  // Over HTTPS: the page says it came encrypted and polls /status.json
  // on the encrypted port; on the plain port it points there.
  await until('the encrypted port to answer', 60, async () => {
    try {
      return (await fetch(tlsBase + '/status.json')).status === 200;
    } catch {
      return false;
    }
  });
  await checkPage(contexts, tlsBase, allPages[0], 'tls', async (page, where) => {
    const polled = page.waitForResponse((r) => r.url() === tlsBase + '/status.json', { timeout: 30000 })
      .then((r) => r.status(), () => 0);
    if (await polled !== 200) failures.push(`${where}: no /status.json fetched over HTTPS in 30 s`);
    const note = await page.locator('#transport').getAttribute('class');
    if (note !== 'tls') failures.push(`${where}: the transport note is "${note}"`);
    if (!page.url().startsWith('https://')) failures.push(`${where}: shown from ${page.url()}`);
  });
  {
    const page = contexts['en-1280'];
    await page.goto(base + '/', { waitUntil: 'load', timeout: loadMs });
    const link = await page.locator('#transport.plain a').getAttribute('href');
    if (link !== tlsBase + '/status.html') failures.push(`plain status page links to "${link}"`);
  }

  // A dark screen: the colours of the dark scheme must read as well.
  {
    const dark = await browser.newContext({ viewport: { width: 1280, height: 900 }, colorScheme: 'dark' });
    const page = await dark.newPage();
    for (const want of [allPages[0], allPages[4]]) {
      await page.goto(base + want.path, { waitUntil: 'load', timeout: loadMs });
      await page.addScriptTag({ content: axeSource });
      // eslint-disable-next-line no-undef
      const axe = await page.evaluate(async () => await axe.run(document, { runOnly: ['color-contrast'] }));
      for (const v of axe.violations)
        failures.push(`dark ${want.path}: axe ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).slice(0, 3).join(', ')}`);
      await page.screenshot({ path: join(shots, `dark-${want.name}-en-1280.png`), fullPage: true });
      checked++;
    }
    await dark.close();
  }

  // Reserved: a burn waits for its disc.
  vd('speed', '0,0,0', '1');
  // Long enough at speed 1 (about 55 s) for the job page's checks while it
  // writes: a change of state would reload that page under the checks.
  const first = await clientWithProject('alice', 8 * 1024 * 1024);
  first.send('burnSession\n');
  const burnt = first.reply(300);
  // Looked at once the page has been watched; a failure before then must
  // not end the whole run as an unhandled rejection.
  burnt.catch(() => {});
  await until('the writer reserved', 60, async () => (await writerState()) === 'reserved');
  // A second user waits behind the first: the queue shows both, in order.
  const waiting = await clientWithProject('ben', 1024);
  waiting.send('burnSession\n');
  await until('the second user in the queue', 60, async () =>
    (await (await fetch(base + '/status.json')).json()).queue.length === 2);
  await checkPage(contexts, base, allPages[0], 'reserved', async (page, where) => {
    const places = await page.locator('#queue tbody tr').allInnerTexts();
    if (places.length !== 2 || !places[0].includes('alice') || !places[1].includes('ben'))
      failures.push(`${where}: the queue shows ${JSON.stringify(places)}`);
  });
  // The job pages: the first job's writer waits for a disc, the second
  // job waits in the line, second.
  await checkPage(contexts, base, jobPage(1), 'reserved', async (page, where) => {
    if (!(await page.locator('#job-left').count())) failures.push(`${where}: no time left shown`);
    if (await page.locator('#job-state').getAttribute('data-state') !== 'reserved/1')
      failures.push(`${where}: not shown as reserved on writer 1`);
  });
  await checkPage(contexts, base, jobPage(2), 'waiting', async (page, where) => {
    const place = await page.locator('#job-place').innerText();
    if (place !== '2') failures.push(`${where}: place "${place}" in the line`);
  });
  // The second user gives up; the first goes on.
  waiting.send('noop\n');
  await waiting.reply(60);
  waiting.close();
  await until('the queue down to one', 60, async () =>
    (await (await fetch(base + '/status.json')).json()).queue.length === 1);

  // Writing: the disc goes in.
  await until('the writer writing', 60, async () => {
    insertWhenAsked();
    return (await writerState()) === 'writing';
  });
  await watchTheJobBar(contexts['en-1280'], 1);
  await checkPage(contexts, base, jobPage(1), 'writing', async (page, where) => {
    if (!(await page.locator('#job-done progress').count())) failures.push(`${where}: no progress bar`);
  });
  await watchTheBar(contexts['en-1280']);
  await checkPage(contexts, base, allPages[0], 'writing');
  vd('speed', '0,0,0', '0');
  const reply = await burnt;
  if (reply.at(-1) !== 'OK cdrecord success') failures.push(`burn: ${reply.at(-1)}`);
  if (jobNumber(reply) !== 1) failures.push(`the first burn was job ${jobNumber(reply)}`);
  first.close();
  await until('the writer free after the burn', 60, async () => (await writerState()) === 'free');

  // After a write error: the next burn fails on its disc.
  vd('fault', '0,0,0', 'write-error', '3', '0C', '00', 'write error');
  const second = await clientWithProject('bob', 1024 * 1024);
  second.send('burnSession\n');
  const failed = second.reply(300);
  let ended = false;
  failed.then(() => { ended = true; }, () => { ended = true; });
  // Until the disc is in and taken: a disc put into the tray the first
  // burn left open goes out again when the writer is reserved, so a
  // reserved writer alone does not say the disc is in.
  await until('the second burn to take its disc', 60, async () => {
    insertWhenAsked();
    const state = await writerState();
    return ended || (state !== 'free' && state !== 'reserved');
  });
  const result = await failed;
  if (!result.at(-1).startsWith('ERR')) failures.push(`the burn with a write error: ${result.at(-1)}`);
  second.close();
  vd('fault', '0,0,0', 'clear');
  await until('the writer free after the failed burn', 60, async () => (await writerState()) === 'free');
  await checkPage(contexts, base, allPages[0], 'failed');
  if (jobNumber(result) !== 3) failures.push(`the failed burn was job ${jobNumber(result)}`);
  // Each job's page keeps its result: finished, cancelled, failed.
  for (const [n, state, want] of [[1, 'ok', 'ended ok'], [2, 'cancelled', 'ended cancelled'],
    [3, 'error', 'ended failed']]) {
    const now = await jobState(n);
    if (now !== want) failures.push(`job ${n}: "${now}" instead of "${want}"`);
    await checkPage(contexts, base, jobPage(n), `ended-${state}`, async (page, where) => {
      if (!(await page.locator('#job-result').count())) failures.push(`${where}: no result shown`);
    });
  }

  // A configuration error: the second server cannot find its mkisofs.
  for (const want of [allPages[0], allPages[1]]) {
    await checkPage(contexts, broken, want, 'config-error', want.path === '/' ? async (page, where) => {
      const alert = await page.locator('[role="alert"]').count();
      if (alert !== 1) failures.push(`${where}: ${alert} alerts`);
    } : null);
  }
} catch (e) {
  failures.push(`stopped: ${e.stack}`);
} finally {
  await browser.close();
}
failures.push(...problems);

for (const f of failures) console.log(`FAIL ${f}`);
console.log(`${checked} page views checked, ${failures.length} problems; screenshots in ${shots}`);
process.exit(failures.length ? 1 : 0);
