// The request metrics and their exposition on /api/metrics, against the real
// binary over real sockets, checked with Prometheus's own promtool.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import test from 'node:test';
import zlib from 'node:zlib';

import { sandbox, freePort, request } from './lib.mjs';

async function startServer(t) {
  const s = sandbox();
  const port = await freePort();
  s.file('zorbel-pavlet.hcl', `host = "127.0.0.1"\nport = ${port}\n`);
  const p = s.start([], /Listening on/);
  t.after(async () => {
    if (p.child.exitCode === null) {
      p.child.kill('SIGINT');
      await p.exited;
    }
    s.cleanup();
  });
  await p.ready;
  // The log line comes before the socket is open; wait until it answers. The
  // index page is not measured, so this leaves the metrics as they were.
  for (let i = 0; ; i++) {
    try {
      await request(port, 'GET', '/');
      break;
    } catch (e) {
      if (i > 100) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return { port };
}

async function scrape(port, headers = {}) {
  const r = await request(port, 'GET', '/api/metrics', headers);
  assert.equal(r.status, 200);
  return r;
}

// The samples of an exposition: "name{labels}" -> value text.
function samples(text) {
  const out = new Map();
  for (const line of text.split('\n')) {
    if (line === '' || line.startsWith('#')) continue;
    const sp = line.lastIndexOf(' ');
    out.set(line.slice(0, sp), line.slice(sp + 1));
  }
  return out;
}

function keysOf(map, prefix) {
  return [...map.keys()].filter((k) => k.startsWith(prefix));
}

test('first scrape of a fresh process, then the scrape is counted', async (t) => {
  const { port } = await startServer(t);
  const first = await scrape(port);
  assert.equal(first.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
  assert.equal(first.headers['content-encoding'], undefined);
  const s1 = samples(first.body.toString());
  assert.deepEqual(keysOf(s1, 'pavlet_http_requests_total'), []);
  assert.doesNotMatch(first.body.toString(), /# TYPE pavlet_http_requests_total/);
  assert.deepEqual(keysOf(s1, 'pavlet_http_duration_seconds_count'), [
    'pavlet_http_duration_seconds_count{path="/api/metrics"}',
  ]);
  assert.equal(s1.get('pavlet_http_duration_seconds_count{path="/api/metrics"}'), '0');
  assert.equal(s1.get('pavlet_http_duration_seconds_bucket{path="/api/metrics",le="+Inf"}'), '0');
  for (const code of ['200', '500', '503']) {
    assert.equal(s1.get(`pavlet_metrics_scrapes_total{code="${code}"}`), '0', code);
  }
  for (const name of ['process_cpu_seconds_total', 'process_open_fds', 'process_max_fds',
    'process_virtual_memory_bytes', 'process_virtual_memory_max_bytes',
    'process_resident_memory_bytes', 'process_start_time_seconds', 'pavlet_runtime_os_threads']) {
    assert.ok(s1.has(name), name);
  }
  assert.ok(keysOf(s1, 'pavlet_build_info{').some((k) => k.endsWith(',version="3.2.1"}')));

  const s2 = samples((await scrape(port)).body.toString());
  assert.equal(s2.get('pavlet_http_requests_total{code="200",method="get",path="/api/metrics"}'), '1');
  assert.equal(s2.get('pavlet_http_duration_seconds_count{path="/api/metrics"}'), '1');
  assert.equal(s2.get('pavlet_metrics_scrapes_total{code="200"}'), '1');
});

test('API requests are counted; the index page, bundle files and proxy are not', async (t) => {
  const { port } = await startServer(t);
  assert.equal((await request(port, 'GET', '/api/ping')).status, 200);
  assert.equal((await request(port, 'HEAD', '/api/ping')).status, 405);
  // Deleting unknown clusters: 404 each, one series per cluster id.
  assert.equal((await request(port, 'DELETE', '/api/clusters/first-id')).status, 404);
  assert.equal((await request(port, 'DELETE', '/api/clusters/second-id')).status, 404);

  const before = samples((await scrape(port)).body.toString());
  assert.equal(before.get('pavlet_http_requests_total{code="200",method="get",path="/api/ping"}'), '1');
  assert.equal(before.get('pavlet_http_duration_seconds_count{path="/api/ping"}'), '2');
  assert.equal(before.get('pavlet_http_requests_total{code="405",method="head",path="/api/ping"}'), '1');
  assert.equal(before.get('pavlet_http_requests_total{code="404",method="delete",path="/api/clusters/first-id"}'), '1');
  assert.equal(before.get('pavlet_http_requests_total{code="404",method="delete",path="/api/clusters/second-id"}'), '1');

  assert.equal((await request(port, 'GET', '/')).status, 200);
  assert.equal((await request(port, 'GET', '/dist/favicon.ico')).status, 200);
  await request(port, 'GET', '/dist/no-such-file.js');
  await request(port, 'GET', '/proxy');
  await request(port, 'GET', '/some/page');

  const after = samples((await scrape(port)).body.toString());
  // Only the series of the scrapes themselves moved.
  const own = (m) => [...m].filter(([k]) => k.startsWith('pavlet_http_') && !k.includes('path="/api/metrics"'));
  assert.deepEqual(own(after), own(before));
});

test('gzip scrape, and promtool accepts the exposition', async (t) => {
  const { port } = await startServer(t);
  await request(port, 'GET', '/api/ping');
  await request(port, 'GET', '/api/clusters/a%22b%5Cc');
  await request(port, 'GET', '/api/%FF%FE');

  const zipped = await scrape(port, { 'Accept-Encoding': 'gzip' });
  assert.equal(zipped.headers['content-encoding'], 'gzip');
  assert.equal(zipped.headers['content-type'], 'text/plain; version=0.0.4; charset=utf-8');
  const text = zlib.gunzipSync(zipped.body).toString();
  assert.match(text, /^# HELP /);
  assert.match(text, /\npavlet_http_requests_total\{code="200",method="get",path="\/api\/ping"\} 1\n/);
  assert.match(text, /path="\/api\/clusters\/a\\"b\\\\c"/);

  if (spawnSync('promtool', ['--version']).error) {
    t.skip('promtool is not installed (Debian package prometheus; scripts/setup installs it)');
    return;
  }
  const r = spawnSync('promtool', ['check', 'metrics'], { input: text, encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 0, `${r.stdout}${r.stderr}`);
});
