// The server's lifetime end to end: listening, the interrupt and the graceful
// shutdown, a busy port, and the choice between HTTP and HTTPS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { sandbox, logMessages, spawnSync, freePort } from './lib.mjs';

const HTTP_LINE = 'HTTPS configuration was not detected, serving with HTTP';
const HTTPS_LINE = 'HTTPS configuration detected, serving with HTTPS';

// Resolves once something accepts connections on the port.
async function waitListening(port, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (ok) return;
    if (Date.now() > until) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

function curl(args) {
  const r = spawnSync('curl', ['-s', '--max-time', '5', ...args], { encoding: 'utf8' });
  return r.stdout;
}

// A raw connection that has sent part of a request, so that the server holds
// a request in progress until the rest arrives.
async function partialPost(port) {
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    sock.once('connect', resolve);
    sock.once('error', reject);
  });
  let received = '';
  sock.on('data', (d) => (received += d));
  const closed = new Promise((resolve) => sock.on('close', resolve));
  sock.on('error', () => {});
  sock.write('POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello');
  return {
    finish() {
      sock.write('world');
    },
    async response() {
      await closed;
      return received;
    },
    destroy() {
      sock.destroy();
    },
  };
}

async function startServer(s, port, extra = []) {
  const p = s.start(['--host', '127.0.0.1', '--port', String(port), ...extra], /serving with HTTPS?\n/);
  await p.ready;
  await waitListening(port);
  return p;
}

test('SIGINT with nothing in flight logs the shutdown and exits 0', async (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const port = await freePort();
  const p = await startServer(s, port);
  assert.match(curl([`http://127.0.0.1:${port}/`]), /Zorbel Pavlet|<!doctype html>/i);
  p.child.kill('SIGINT');
  const { code } = await p.exited;
  assert.equal(code, 0, p.stderr);
  const lines = logMessages(p.stderr);
  const at = (m) => lines.indexOf(m);
  assert.ok(at(`Listening on 127.0.0.1:${port}`) >= 0, p.stderr);
  assert.ok(at(HTTP_LINE) > at(`Listening on 127.0.0.1:${port}`), p.stderr);
  assert.ok(at('Closing connections') > at(HTTP_LINE), p.stderr);
  assert.ok(!lines.some((l) => l.startsWith('HTTP server Shutdown')), p.stderr);
});

test('the shutdown waits for a request in progress; a second SIGINT cuts the wait short', async (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const port = await freePort();

  const p = await startServer(s, port);
  const req = await partialPost(port);
  await new Promise((r) => setTimeout(r, 200));
  p.child.kill('SIGINT');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(p.child.exitCode, null, 'exited while a request was in progress');
  assert.ok(logMessages(p.stderr).includes('Closing connections'), p.stderr);
  req.finish();
  const answer = await req.response();
  assert.match(answer, /^HTTP\/1\.1 \d{3} /);
  assert.match(answer, /\r\nConnection: close\r\n/);
  assert.equal((await p.exited).code, 0, p.stderr);

  const q = await startServer(s, port);
  const stuck = await partialPost(port);
  t.after(() => stuck.destroy());
  await new Promise((r) => setTimeout(r, 200));
  q.child.kill('SIGINT');
  await new Promise((r) => setTimeout(r, 300));
  q.child.kill('SIGINT');
  const { code } = await q.exited;
  assert.equal(code, 0, q.stderr);
  assert.ok(logMessages(q.stderr).includes('HTTP server Shutdown: context canceled'), q.stderr);
});

test('a second instance on a busy port fails at once with the address in use', async (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const port = await freePort();
  const first = await startServer(s, port);
  t.after(() => first.child.kill('SIGKILL'));
  const second = s.run(['--host', '127.0.0.1', '--port', String(port)]);
  assert.equal(second.code, 1, second.stderr);
  assert.match(second.stderr, new RegExp(`listen tcp 127\\.0\\.0\\.1:${port}: bind: address already in use`));
  assert.ok(logMessages(second.stderr).includes(`Listening on 127.0.0.1:${port}`), second.stderr);
  // The first one still serves.
  assert.notEqual(curl(['-o', '/dev/null', '-w', '%{http_code}', `http://127.0.0.1:${port}/`]), '000');
});

test('HTTPS with both certificate settings, plain HTTP with only one', async (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const cert = path.join(s.dir, 'cert.pem');
  const key = path.join(s.dir, 'key.pem');
  const gen = spawnSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes', '-days', '1',
    '-subj', '/CN=localhost', '-keyout', key, '-out', cert,
  ], { encoding: 'utf8' });
  assert.equal(gen.status, 0, gen.stderr);

  const port = await freePort();
  s.file('both.hcl', `HTTPSCertificateFile = "${cert}"\nHTTPSCertificateKeyFile = "${key}"\n`);
  const tls = await startServer(s, port, ['--config', 'both.hcl']);
  assert.ok(logMessages(tls.stderr).includes(HTTPS_LINE), tls.stderr);
  assert.equal(curl(['-k', '--http1.1', '-o', '/dev/null', '-w', '%{http_code} %{http_version}', `https://127.0.0.1:${port}/`]), '200 1.1');
  assert.equal(
    curl(['-k', '--http2', '-o', '/dev/null', '-w', '%{http_code} %{http_version}', `https://127.0.0.1:${port}/`]),
    '200 2',
  );
  tls.child.kill('SIGINT');
  assert.equal((await tls.exited).code, 0, tls.stderr);

  s.file('one.hcl', `HTTPSCertificateFile = "${cert}"\n`);
  const plain = await startServer(s, port, ['--config', 'one.hcl']);
  assert.ok(logMessages(plain.stderr).includes(HTTP_LINE), plain.stderr);
  assert.equal(curl(['-o', '/dev/null', '-w', '%{http_code}', `http://127.0.0.1:${port}/`]), '200');
  plain.child.kill('SIGINT');
  assert.equal((await plain.exited).code, 0, plain.stderr);

  s.file('missing.hcl', `HTTPSCertificateFile = "${cert}.none"\nHTTPSCertificateKeyFile = "${key}"\n`);
  const bad = s.run(['--host', '127.0.0.1', '--port', String(port), '--config', 'missing.hcl']);
  assert.equal(bad.code, 1, bad.stderr);
  assert.match(bad.stderr, /no such file or directory/);
});
