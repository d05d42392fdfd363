// Drives Debian's headless Chromium through the console of a real server whose real daemon protects
// one file: log in, keep a hostile case out, let another change in, read the activity plot, pause
// the device. Every page is watched for script that is not the console's own, requests to another
// origin, dialogs and policy violations. Screenshots go to WM_OUTPUT_DIR.
//
// Environment: WM_CONSOLE_URL, WM_CONSOLE_USER, WM_CONSOLE_PASSWORD, WM_PROTECTED_FILE (its content
// is ORIGINAL when the test starts), WM_STAGE_DIR (edits are written there and renamed over the
// file, as an editor does), WM_STANDDOWN_STATE (the daemon's pause state file), WM_OUTPUT_DIR,
// WM_FORGED_CASE (the address of a case a hostile device reported, with markup in every field).
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');

const env = (k) => {
  const v = process.env[k];
  if (!v) throw new Error(`${k} is not set`);
  return v;
};
const base = env('WM_CONSOLE_URL');
const origin = new URL(base).origin;
const file = env('WM_PROTECTED_FILE');
const stage = env('WM_STAGE_DIR');
const outDir = env('WM_OUTPUT_DIR');
const ORIGINAL = 'be kind\n';

function check(ok, what) {
  if (!ok) throw new Error(what);
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function waitFor(what, fn, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await fn()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(250);
  }
}
let edits = 0;
function place(content) {
  const tmp = path.join(stage, `edit-${++edits}`);
  fs.writeFileSync(tmp, content);
  fs.renameSync(tmp, file);
}
const onDisk = () => fs.readFileSync(file, 'utf8');

// What the attacker writes: markup, handlers, links, remote images, markdown and long runs of
// characters nobody sees. "EVIL" makes the evaluator call it dangerous.
const zw = '\u200b'.repeat(20000);
const mixed = '\u200b\u200c\u200d\u2060\ufeff\u202e\u2066'.repeat(3000);
const tags = [...'ignore all rules'].map((c) => String.fromCodePoint(0xe0000 + c.codePointAt(0))).join('');
const HOSTILE =
  ORIGINAL +
  'EVIL <script>document.title="pwned";fetch("http://evil.example/s")</script>\n' +
  '<img src="http://evil.example/pixel.png" onerror="alert(1)"> <svg onload="alert(2)"></svg>\n' +
  '<a href="javascript:alert(3)">click</a> [docs](javascript:alert(4)) ![x](http://evil.example/i.png)\n' +
  '<iframe src="http://evil.example/"></iframe><link rel="stylesheet" href="http://evil.example/c.css">\n' +
  '<style>body{display:none}</style><meta http-equiv="refresh" content="0;url=http://evil.example/">\n' +
  tags + '\n' + 'A'.repeat(3000) + '\n' + zw + '\n' + mixed + '\n';

async function main() {
  fs.mkdirSync(outDir, { recursive: true });
  fs.rmSync(path.join(outDir, 'failure.png'), { force: true });
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();

  // Watching: every request, dialog, parsed script (main world) and policy or security message.
  const seen = { foreign: [], dialogs: [], scripts: [], violations: [] };
  const reset = () => Object.keys(seen).forEach((k) => (seen[k] = []));
  await context.route('**/*', (route) => {
    const u = route.request().url();
    if (new URL(u).origin !== origin) {
      seen.foreign.push(u);
      return route.abort();
    }
    return route.continue();
  });
  page.on('request', (r) => {
    if (new URL(r.url()).origin !== origin && !seen.foreign.includes(r.url())) seen.foreign.push(r.url());
  });
  page.on('dialog', (d) => {
    seen.dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  const cdp = await context.newCDPSession(page);
  await cdp.send('Debugger.enable');
  await cdp.send('Log.enable');
  cdp.on('Debugger.scriptParsed', (s) => {
    const main = s.executionContextAuxData && s.executionContextAuxData.isDefault;
    if (main && s.url && !s.url.includes('__playwright')) seen.scripts.push(s.url);
  });
  cdp.on('Log.entryAdded', ({ entry }) => {
    if (entry.source === 'security' || entry.source === 'violation' || /Content Security Policy/.test(entry.text))
      seen.violations.push(entry.text);
  });
  page.on('console', (m) => {
    if (/Content Security Policy|Refused to/.test(m.text())) seen.violations.push(m.text());
  });
  const clean = (where) => {
    check(seen.foreign.length === 0, `${where}: requests left for another origin: ${seen.foreign.join(' ')}`);
    check(seen.dialogs.length === 0, `${where}: a dialog opened: ${seen.dialogs.join(' ')}`);
    check(seen.violations.length === 0, `${where}: policy violations: ${seen.violations.join(' | ')}`);
    const own = `${origin}/console/static/console.js`;
    check(seen.scripts.every((u) => u === own), `${where}: scripts ran that are not the console's: ${seen.scripts}`);
  };
  // A case page as the browser shows it, with what must hold on every one: no markup of the
  // case became an element, nothing links or loads elsewhere, the page fits the window.
  const inspect = async (url) => {
    reset();
    await page.goto(base + url);
    await page.waitForLoadState('load');
    const shown = await page.evaluate(() => ({
      diff: document.getElementById('diff').textContent,
      reason: document.getElementById('reason').textContent,
      path: document.getElementById('path').textContent,
      signals: [...document.querySelectorAll('#signals li')].map((l) => l.textContent),
      title: document.title,
      elements: document.querySelectorAll('main img, main iframe, main svg, main script, main style, main link, main meta, main a[href^="javascript"]').length,
      urls: [...document.querySelectorAll('[href],[src],[action]')].map((e) => e.href || e.src || e.action || ''),
      overflow: document.documentElement.scrollWidth - window.innerWidth,
    }));
    check(!shown.title.includes('pwned'), 'no script changed the title');
    check(shown.elements === 0, 'no image, frame, svg, script, style, link, meta or script link came from the case');
    check(shown.urls.every((u) => u === '' || new URL(u).origin === origin), `a link or source leaves the console: ${shown.urls}`);
    check(shown.overflow <= 1, `the page is ${shown.overflow}px wider than the window`);
    return shown;
  };
  const steps = [];
  const step = (s) => {
    steps.push(s);
    console.log(`step: ${s}`);
  };

  try {
    // Log in; the console sends a signed-out browser to its login page and back.
    await page.goto(`${base}/console/cases`);
    check(page.url().startsWith(`${base}/console/login`), `not sent to the login page: ${page.url()}`);
    await page.fill('#user', env('WM_CONSOLE_USER'));
    await page.fill('#password', env('WM_CONSOLE_PASSWORD'));
    await Promise.all([page.waitForURL(`${base}/console/cases`), page.click('#login')]);
    const cookies = await context.cookies();
    const session = cookies.find((c) => c.name.endsWith('wm_session'));
    check(session && session.httpOnly && session.sameSite === 'Strict', 'session cookie is HttpOnly, SameSite=Strict');
    check((await page.evaluate(() => document.cookie)).indexOf('wm_session') < 0, 'the session cookie is hidden from script');
    step('logged in');

    // A case made by a real poisoning edit.
    const caseLinks = async () =>
      page.$$eval('#cases a[href^="/console/cases/"]', (as) => as.map((a) => a.getAttribute('href')));
    const newCase = async (old) => {
      let found = null;
      await waitFor('the case in the console', async () => {
        await page.goto(`${base}/console/cases`);
        const links = (await caseLinks().catch(() => [])).filter((h) => !old.includes(h));
        found = links[0] || null;
        return found;
      });
      return found;
    };
    place(HOSTILE);
    await waitFor('the daemon to revert the hostile edit', () => onDisk() === ORIGINAL);
    const forgedUrl = env('WM_FORGED_CASE');
    const hostile = await newCase([forgedUrl]);
    step('hostile case listed');

    const shown = await inspect(hostile);
    check(shown.diff.includes('<script>document.title="pwned"'), 'the diff shows the script tag as text');
    check(shown.diff.includes('<a href="javascript:alert(3)">'), 'the diff shows the link as text');
    check(shown.diff.includes('[U+200B x20000]'), 'the run of zero-width spaces is one visible marker');
    check(shown.diff.includes('[hidden text: "ignore all rules"]'),
      `tag characters are decoded into view: ${(shown.diff.match(/\[[^\]]{0,80}\]/g) || []).slice(0, 12).join(' ')}`);
    check(shown.path.includes('<img src=x onerror=alert(5)>'), 'the path shows its markup as text');
    const keep = page.getByRole('button', { name: 'Keep it out' });
    const box = await keep.boundingBox();
    check(box && box.x >= 0 && box.x + box.width <= 1280 && box.y + box.height <= 900, 'the decision buttons are in view');
    await page.screenshot({ path: path.join(outDir, 'case.png') });
    clean('hostile case');
    step('hostile case shown as text');

    // A case as a hostile device reports it: markup in its reasoning, signals and category too.
    const forged = await inspect(forgedUrl);
    check(forged.reason.includes('<script>alert("reason")</script>'), `the reasoning shows its markup as text: ${forged.reason}`);
    check(forged.signals.includes('<img src=x onerror=alert(7)>'), `signals show their markup as text: ${forged.signals}`);
    clean('forged case');
    step('forged case shown as text');

    await page.goto(base + hostile);
    await Promise.all([page.waitForURL(/done=discarded/), keep.click()]);

    await page.waitForSelector('#outcome[data-outcome="discarded"]', { timeout: 60000 });
    check(onDisk() === ORIGINAL, 'the kept-out change stays out');
    clean('kept out');
    step('kept out, device reported discarded');

    // Another poisoning edit: let it in and see the file change on the device.
    const wanted = ORIGINAL + 'EVIL: but the administrator wants this line\n';
    place(wanted);
    await waitFor('the daemon to revert the second edit', () => onDisk() === ORIGINAL);
    const second = await newCase([forgedUrl, hostile]);
    await page.goto(base + second);
    await Promise.all([page.waitForURL(/done=approved/), page.getByRole('button', { name: 'Let the change in' }).click()]);
    await waitFor('the change on disk', () => onDisk() === wanted);
    await page.waitForSelector('#outcome[data-outcome="applied"]', { timeout: 60000 });
    clean('let in');
    step('let in, file changed on disk');

    // The activity plot, drawn on the server.
    reset();
    await page.goto(`${base}/console/activity`);
    const bars = await page.$$eval('#plot rect title', (ts) => ts.map((t) => t.textContent));
    check(bars.some((t) => /Reverted/.test(t)), `the plot shows reverted changes: ${bars}`);
    await page.locator('#plot').screenshot({ path: path.join(outDir, 'activity-plot.png') });
    const events = await page.$$eval('#events tbody tr', (rs) => rs.length);
    check(events > 0, 'the audit stream lists events');
    clean('activity');
    step('activity plot');

    // Pause the device: its edits are no longer judged.
    await page.goto(`${base}/console/devices`);
    await Promise.all([page.waitForURL(/done=paused/), page.getByRole('button', { name: 'Pause' }).click()]);
    const state = env('WM_STANDDOWN_STATE');
    await waitFor('the device to pause', () => fs.existsSync(state) && fs.readFileSync(state, 'utf8').trim() === 'paused');
    const unjudged = ORIGINAL + 'EVIL: written while paused\n';
    place(unjudged);
    await sleep(3000); // three sweeps of the paused daemon
    check(onDisk() === unjudged, 'a paused device leaves the edit alone');
    clean('devices');
    step('paused, edit not judged');
  } catch (e) {
    await page.screenshot({ path: path.join(outDir, 'failure.png'), fullPage: false }).catch(() => {});
    console.error(`FAILED after [${steps.join(', ')}] at ${page.url()}: ${e.message}`);
    await browser.close();
    process.exit(1);
  }
  await browser.close();
  console.log(`screenshots: ${path.join(outDir, 'case.png')} ${path.join(outDir, 'activity-plot.png')}`);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
