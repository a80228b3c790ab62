// The route tree, static files, index page, cross-origin policy and access
// log, against the real binary over real sockets.
import assert from 'node:assert/strict';
import net from 'node:net';
import test from 'node:test';
import zlib from 'node:zlib';

import { sandbox, freePort, request } from './lib.mjs';

// Sends bytes as they are (for targets that a client library would fix up)
// and returns the whole answer as text.
function raw(port, text) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.end(text));
    let out = '';
    sock.setTimeout(10000, () => sock.destroy(new Error('timeout')));
    sock.on('data', (d) => (out += d));
    sock.on('close', () => resolve(out));
    sock.on('error', reject);
  });
}

async function startServer(t, baseURL) {
  const s = sandbox();
  const port = await freePort();
  s.file('zorbel-pavlet.hcl', `host = "127.0.0.1"\nport = ${port}\nBaseURL = "${baseURL}"\n`);
  const p = s.start([], /Listening on/);
  t.after(async () => {
    if (p.child.exitCode === null) {
      p.child.kill('SIGINT');
      await p.exited;
    }
    s.cleanup();
  });
  await p.ready;
  // The log line comes before the socket is open; wait until it answers.
  for (let i = 0; ; i++) {
    try {
      await request(port, 'GET', '/');
      break;
    } catch (e) {
      if (i > 50) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return { port, proc: p };
}

const ACCESS_LINE = /^127\.0\.0\.1 - - \[\d{2}\/[A-Z][a-z]{2}\/\d{4}:\d{2}:\d{2}:\d{2} [+-]\d{4}\] "(\S+) (\S+) HTTP\/1\.1" (\d{3}) (\d+)$/;

function accessLines(proc) {
  return proc.stdout.split('\n').filter((l) => l !== '');
}

// A line is written when its request's handler returns, which may be just
// after the client has read the answer: wait for the count to be reached.
async function waitLines(proc, n) {
  for (let i = 0; i < 50 && accessLines(proc).length < n; i++) await new Promise((r) => setTimeout(r, 20));
  return accessLines(proc);
}

test('base URL "/": index page, files and not-found paths', async (t) => {
  const { port, proc } = await startServer(t, '/');
  for (const path of ['/', '/clusters/abc', '/proxy/']) {
    const r = await request(port, 'GET', path);
    assert.equal(r.status, 200, path);
    assert.equal(r.headers['content-type'], 'text/html; charset=utf-8', path);
    assert.match(r.body.toString(), /<base href="\/dist\/">/, path);
    assert.match(r.body.toString(), /window\.ALLOW_CLUSTER_MUTATIONS = (true|false);/, path);
  }
  const post = await request(port, 'POST', '/connect/new');
  assert.equal(post.status, 200);

  for (const path of ['/dist', '/distant', '/dist/missing.js', '/api/nothing', '/apiary']) {
    const r = await request(port, 'GET', path);
    assert.equal(r.status, 404, path);
    assert.equal(r.body.toString(), '404 page not found\n', path);
  }

  const tmpl = await request(port, 'GET', '/dist/index-pavlet.html');
  assert.equal(tmpl.status, 200);
  assert.match(tmpl.body.toString(), /\{\{\.JsBaseURL\}\}/);

  const ico = await request(port, 'GET', '/dist/favicon.ico');
  assert.equal(ico.status, 200);
  assert.equal(ico.headers['accept-ranges'], 'bytes');
  assert.ok(ico.headers['last-modified']);

  for (const [path, location] of [
    ['/dist//favicon.ico', '/dist/favicon.ico'],
    ['/x/../dist/favicon.ico?v=1', '/dist/favicon.ico?v=1'],
    ['/dist/index.html', './'],
    ['/dist/favicon.ico/', '../favicon.ico'],
  ]) {
    const r = await request(port, 'GET', path);
    assert.equal(r.status, 301, path);
    assert.equal(r.headers.location, location, path);
  }

  // One access line per request so far, each well formed.
  const lines = await waitLines(proc, 1 + 3 + 1 + 5 + 1 + 1 + 4);
  assert.equal(lines.length, 1 + 3 + 1 + 5 + 1 + 1 + 4, lines.join('\n'));
  for (const l of lines) assert.match(l, ACCESS_LINE);
  assert.ok(lines.some((l) => / "GET \/dist HTTP\/1\.1" 404 19$/.test(l)), lines.join('\n'));
});

test('compression, conditional requests and ranges', async (t) => {
  const { port } = await startServer(t, '/');
  const plain = await request(port, 'GET', '/dist/index-pavlet.html');
  for (const [accept, coding, inflate] of [
    ['gzip, deflate', 'gzip', zlib.gunzipSync],
    ['deflate', 'deflate', zlib.inflateRawSync],
  ]) {
    const r = await request(port, 'GET', '/dist/index-pavlet.html', { 'Accept-Encoding': accept });
    assert.equal(r.headers['content-encoding'], coding);
    assert.match(r.headers.vary, /Accept-Encoding/);
    assert.equal(r.headers['content-length'], undefined);
    assert.deepEqual(inflate(r.body), plain.body);
  }
  const br = await request(port, 'GET', '/dist/index-pavlet.html', { 'Accept-Encoding': 'br' });
  assert.equal(br.headers['content-encoding'], undefined);
  assert.deepEqual(br.body, plain.body);

  const since = await request(port, 'GET', '/dist/index-pavlet.html', {
    'If-Modified-Since': plain.headers['last-modified'],
  });
  assert.equal(since.status, 304);
  assert.equal(since.body.length, 0);

  const part = await request(port, 'GET', '/dist/index-pavlet.html', { Range: 'bytes=0-14' });
  assert.equal(part.status, 206);
  assert.equal(part.headers['content-range'], `bytes 0-14/${plain.body.length}`);
  assert.deepEqual(part.body, plain.body.subarray(0, 15));

  const none = await request(port, 'GET', '/dist/index-pavlet.html', { Range: 'bytes=999999-' });
  assert.equal(none.status, 416);
  assert.equal(none.headers['content-range'], `bytes */${plain.body.length}`);

  const head = await request(port, 'HEAD', '/dist/index-pavlet.html');
  assert.equal(head.status, 200);
  assert.equal(head.body.length, 0);
});

test('cross-origin policy', async (t) => {
  const { port, proc } = await startServer(t, '/');
  const before = (await waitLines(proc, 1)).length;  // the start-up probe
  const pre = await request(port, 'OPTIONS', '/api/clusters', {
    Origin: 'https://ui.example',
    'Access-Control-Request-Method': 'DELETE',
    'Access-Control-Request-Headers': 'content-type, x-custom',
  });
  assert.equal(pre.status, 200);
  assert.equal(pre.body.length, 0);
  assert.equal(pre.headers['access-control-allow-origin'], 'https://ui.example');
  assert.equal(pre.headers['access-control-allow-methods'], 'DELETE');
  assert.equal(pre.headers['access-control-allow-headers'], 'Content-Type, X-Custom');
  assert.equal(pre.headers['access-control-allow-credentials'], 'true');
  assert.equal(pre.headers['access-control-max-age'], '43200');
  assert.equal(pre.headers.vary, 'Origin, Access-Control-Request-Method, Access-Control-Request-Headers');

  const refused = await request(port, 'OPTIONS', '/', { Origin: 'https://a', 'Access-Control-Request-Method': 'PROPFIND' });
  assert.equal(refused.status, 200);
  assert.equal(refused.headers['access-control-allow-origin'], undefined);

  const get = await request(port, 'GET', '/');
  assert.equal(get.headers.vary, 'Origin');
  assert.equal(get.headers['access-control-allow-origin'], undefined);

  const withOrigin = await request(port, 'GET', '/', { Origin: 'https://a' });
  assert.equal(withOrigin.headers['access-control-allow-origin'], 'https://a');

  const plainOptions = await request(port, 'OPTIONS', '/');
  assert.equal(plainOptions.status, 200);
  assert.equal(plainOptions.headers.vary, undefined);

  const lines = (await waitLines(proc, before + 5)).slice(before);
  assert.equal(lines.length, 5, lines.join('\n'));
  assert.match(lines[0], / "OPTIONS \/api\/clusters HTTP\/1\.1" 200 0$/);
});

test('base URL "/console/"', async (t) => {
  const { port } = await startServer(t, '/console/');
  for (const path of ['/console', '/console/', '/consoleX', '/console/cluster/1/dashboard']) {
    const r = await request(port, 'GET', path);
    assert.equal(r.status, 200, path);
    assert.match(r.body.toString(), /<base href="\/console\/dist\/">/, path);
  }
  for (const path of ['/', '/other', '/dist/favicon.ico', '/console/dist']) {
    const r = await request(port, 'GET', path);
    assert.equal(r.status, 404, path);
    assert.equal(r.body.toString(), '404 page not found\n', path);
  }
  assert.equal((await request(port, 'GET', '/console/dist/favicon.ico')).status, 200);
});

test('hostile paths get clean answers and the server keeps serving', async (t) => {
  const { port, proc } = await startServer(t, '/');
  const cases = [
    ['GET /a//%0D%0ASet-Cookie:%20x=1 HTTP/1.1', /^HTTP\/1\.1 400 /],
    ['GET /dist/%2e%2e/%2e%2e/etc/passwd HTTP/1.1', /^HTTP\/1\.1 301 [\s\S]*\r\nLocation: \/etc\/passwd\r\n/i],
    ['GET /dist%2Ffavicon.ico HTTP/1.1', /^HTTP\/1\.1 404 /],
    ['GET /dist/%ff%fe HTTP/1.1', /^HTTP\/1\.1 404 /],
    ['GET /"quoted\\ HTTP/1.1', /^HTTP\/1\.1 200 /],
  ];
  for (const [line, want] of cases) {
    const out = await raw(port, `${line}\r\nHost: x\r\nConnection: close\r\n\r\n`);
    assert.match(out, want, line);
    assert.doesNotMatch(out, /\r\nSet-Cookie:/i, line);
  }
  assert.equal((await request(port, 'GET', '/dist/favicon.ico')).status, 200);
  const quoted = (await waitLines(proc, cases.length + 2)).find((l) => l.includes('quoted'));
  assert.ok(quoted && quoted.includes('"GET /\\"quoted\\\\ HTTP/1.1"'), proc.stdout);
});
