// The console in a real browser: Debian's Chromium, driven by playwright-core,
// loads the index page from the real binary, runs the bundle's application and
// shows the registered clusters (from the API) and the settings the page
// handed over. Checks where every request of the page went, that a stopped
// server is reported as such, and leaves a screenshot of each page behind.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

import { chromium } from 'playwright-core';

import { BIN, sandbox, freePort } from './lib.mjs';

const CHROMIUM = process.env.PAVLET_CHROMIUM || '/usr/bin/chromium';
// Screenshots stay after the run, beside the binary under test (the build folder).
const SHOT_DIR = process.env.PAVLET_SHOT_DIR || path.join(path.dirname(path.resolve(BIN)), 'e2e-screenshots');

function get(port, target) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.setTimeout(5000, () => req.destroy(new Error(`timeout: GET ${target}`)));
    req.on('error', reject);
  });
}

// An HCL string literal holding `s` exactly.
const hclString = (s) => `"${s.replace(/\\/g, '\\\\').replace(/"/g, '\\"')}"`;

// Two registered clusters; the second name is as long as a name may be.
const CLUSTERS = [
  { id: 'c-one', name: 'Primary <EU> & Co', hostname: 'db1.example', port: 3306, profile: 'PRODUCTION' },
  { id: 'c-two', name: 'analytics-replica-in-the-far-north-dc-07', hostname: '10.0.0.2', port: 4000, profile: 'DEVELOPMENT' },
];
const STATE = `version = 1\n${CLUSTERS.map(
  (c) => `\ncluster ${hclString(c.id)} {\n  name = ${hclString(c.name)}\n  hostname = ${hclString(c.hostname)}\n` +
    `  port = ${c.port}\n  profile = ${hclString(c.profile)}\n}\n`,
).join('')}`;

async function startServer(t, config) {
  const s = sandbox();
  const port = await freePort();
  const lines = Object.entries(config).map(([k, v]) => `${k} = ${typeof v === 'string' ? hclString(v) : v}`);
  const conf = s.file('browser.hcl', lines.join('\n') + '\n');
  const state = s.file('state/pavlet.hcl', STATE);
  const p = s.start(['--config', conf, '--state', state, '--host', '127.0.0.1', '--port', String(port)], /Listening on/);
  t.after(async () => {
    if (p.child.exitCode === null && p.child.signalCode === null) {
      p.child.kill('SIGKILL');
      await p.exited;
    }
    s.cleanup();
  });
  await p.ready;
  // "Listening on" is logged before the socket opens; wait until it answers.
  for (let i = 0; ; i++) {
    try {
      await get(port, config.BaseURL || '/');
      break;
    } catch (e) {
      if (i > 50) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return { port, proc: p };
}

// A fresh profile per launch, so no cache or state carries over between cases.
async function launchBrowser(t) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pavlet-chromium-'));
  const ctx = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1000, height: 700 },
    timeout: 30000,
  });
  t.after(async () => {
    await ctx.close();
    fs.rmSync(profile, { recursive: true, force: true });
  });
  return ctx;
}

// Opens `url` in a new page, waits for the application to have rendered, and
// returns what the page showed and requested.
async function loadConsole(ctx, url) {
  const page = await ctx.newPage();
  const requests = [];
  const failures = [];
  const errors = [];
  page.on('request', (r) => requests.push(r));
  page.on('requestfailed', (r) => failures.push(`${r.url()}: ${r.failure()?.errorText}`));
  page.on('response', (r) => {
    if (r.status() >= 400) failures.push(`${r.url()}: HTTP ${r.status()}`);
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') errors.push(m.text());
  });
  await page.goto(url, { timeout: 15000 });
  try {
    await page.waitForSelector('main[data-ready="true"]', { timeout: 15000 });
  } catch (e) {
    throw new Error(`the console did not render at ${url}: ${e.message}\npage errors: ${errors.join('; ')}\n` +
      `failed requests: ${failures.join('; ')}`);
  }
  await page.waitForSelector('[data-api="up"]', { timeout: 15000 });
  const clusters = await page.$$eval('tr[data-cluster-id]', (rows) =>
    rows.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)),
  );
  const settings = await page.$$eval('dd[id^="setting-"]', (dds) =>
    Object.fromEntries(dds.map((dd) => [dd.id.slice('setting-'.length), dd.textContent])),
  );
  // Each setting's name must stay inside its own box and end before its
  // value begins, however long it is.
  const overlaps = await page.$$eval('.pavlet-settings > div', (rows) =>
    rows
      .filter((row) => {
        const [dt, dd] = [row.querySelector('dt'), row.querySelector('dd')];
        return dt.scrollWidth > dt.clientWidth || dt.getBoundingClientRect().right > dd.getBoundingClientRect().left;
      })
      .map((row) => row.querySelector('dt').textContent),
  );
  assert.deepEqual(overlaps, [], `setting names running into their values at ${url}`);
  const globals = await page.evaluate(() => ({ rootRedirect: window.ROOT_REDIRECT, injected: window.PWNED }));
  return { page, requests, failures, errors, settings, globals, clusters };
}

async function screenshot(t, page, name) {
  fs.mkdirSync(SHOT_DIR, { recursive: true });
  const file = path.join(SHOT_DIR, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  t.diagnostic(`screenshot: ${file}`);
}

// Quotes, a closing script tag, a backslash and a comment opener: each would end
// the script string or the element, or run code, if the page wrote it unescaped.
const HOSTILE = `/back?a="1"&b=</script><script>window.PWNED=1</script>\\'<!--`;

const cases = [
  {
    name: 'base URL "/"',
    config: { BaseURL: '/' },
    base: '/',
    settings: {
      BASE_URL: '"/"',
      ALLOW_CLUSTER_MUTATIONS: 'true',
      ROOT_REDIRECT: '""',
      DISABLE_UPGRADE_NOTIFICATIONS: 'false',
      MANAGED_SERVICE: 'false',
      ENABLED_FEATURES: '["create-cluster"]',
      APP_NAME: '"pavlet"',
    },
  },
  {
    name: 'base URL "/console/" with the other settings turned and a hostile redirect',
    config: {
      BaseURL: '/console/',
      disableClusterMutations: true,
      disableUpgradeNotifications: true,
      managedService: true,
      rootRedirect: HOSTILE,
    },
    base: '/console/',
    settings: {
      BASE_URL: '"/console/"',
      ALLOW_CLUSTER_MUTATIONS: 'false',
      ROOT_REDIRECT: JSON.stringify(HOSTILE),
      DISABLE_UPGRADE_NOTIFICATIONS: 'true',
      MANAGED_SERVICE: 'true',
      ENABLED_FEATURES: '["create-cluster"]',
      APP_NAME: '"pavlet"',
    },
  },
];

for (const c of cases) {
  test(`Chromium runs the console: ${c.name}`, { timeout: 90000 }, async (t) => {
    const { port, proc } = await startServer(t, c.config);
    const ctx = await launchBrowser(t);
    const origin = `http://127.0.0.1:${port}`;
    // The base URL itself and a deep page path: assets resolve through the
    // page's base element, so both must load the same way.
    for (const [i, pagePath] of [c.base, `${c.base}cluster/abc/dashboard`].entries()) {
      const r = await loadConsole(ctx, origin + pagePath);
      await screenshot(t, r.page, `console-${c.base.replace(/\//g, '_')}-${i}`);

      assert.deepEqual(r.failures, [], `failed requests for ${pagePath}`);
      assert.deepEqual(r.errors, [], `page errors for ${pagePath}`);
      assert.deepEqual(r.settings, c.settings, `settings shown for ${pagePath}`);
      assert.equal(r.globals.rootRedirect, c.config.rootRedirect ?? '');
      assert.equal(r.globals.injected, undefined, 'a setting value ran as script');
      assert.deepEqual(r.clusters, CLUSTERS.map((k) => [k.name, `${k.hostname}:${k.port}`, k.profile]));

      // Every request went to this server; the API calls went below
      // BASE_URL + "api/", everything else but the page itself below
      // BASE_URL + "dist/".
      const urls = r.requests.map((q) => new URL(q.url()));
      for (const u of urls) assert.equal(u.origin, origin, `request left the server: ${u.href}`);
      const [doc, ...rest] = r.requests;
      assert.equal(doc.resourceType(), 'document');
      assert.equal(new URL(doc.url()).pathname, pagePath);
      const api = rest.filter((q) => q.resourceType() === 'fetch').map((q) => new URL(q.url()).pathname);
      assert.deepEqual([...new Set(api)].sort(), [`${c.base}api/clusters`, `${c.base}api/ping`]);
      const assets = rest.filter((q) => q.resourceType() !== 'fetch');
      for (const q of assets) {
        assert.ok(new URL(q.url()).pathname.startsWith(`${c.base}dist/`), `asset outside dist/: ${q.url()}`);
      }
      // Not vacuous: the application's script and its style sheet were fetched.
      const kinds = new Set(assets.map((q) => q.resourceType()));
      assert.ok(kinds.has('script') && kinds.has('stylesheet'), `assets: ${[...kinds].join(', ')}`);
      await r.page.close();
    }

    // A page left open tells when the server has gone away.
    const open = await loadConsole(ctx, origin + c.base);

    // The server is still well after the browser's visit: SIGINT ends it
    // cleanly, and the browser's idle kept-alive connections do not hold it.
    proc.child.kill('SIGINT');
    let timer;
    const limit = new Promise((resolve) => (timer = setTimeout(() => resolve({ code: 'still running' }), 15000)));
    const { code } = await Promise.race([proc.exited, limit]);
    clearTimeout(timer);
    assert.equal(code, 0, `exit status 15 s after SIGINT; stderr:\n${proc.stderr}`);

    await open.page.waitForSelector('[data-api="down"] [role="alert"]', { timeout: 20000 });
    const message = await open.page.textContent('[role="alert"]');
    assert.match(message, /^The server's API cannot be reached, retrying every 3 seconds: no answer from /);
    await screenshot(t, open.page, `console-${c.base.replace(/\//g, '_')}-down`);
  });
}
