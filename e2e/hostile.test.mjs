// Hostile input against the real binary: malformed requests, oversized
// headers and bodies, dangerous paths, a client that trickles its header, and
// bytes that are not TLS or not HTTP/2 on the HTTPS port. Each gets a clean
// error reply or a closed connection, and afterwards the server still serves
// the index page and a bundle file byte for byte as before.
import assert from 'node:assert/strict';
import http from 'node:http';
import http2 from 'node:http2';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';
import tls from 'node:tls';
import zlib from 'node:zlib';

import { sandbox, spawnSync, freePort } from './lib.mjs';

function get(port, target, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: target, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.setTimeout(15000, () => req.destroy(new Error(`timeout: GET ${target}`)));
    req.on('error', reject);
  });
}

// Writes `bytes` on a fresh connection (TLS when `secure` holds its options)
// and collects everything until the server closes. `closed` tells whether the
// server ended the connection on its own (as opposed to our timeout).
function exchange(port, bytes, { secure, timeout = 15000 } = {}) {
  return new Promise((resolve) => {
    const sock = secure
      ? tls.connect({ host: '127.0.0.1', port, rejectUnauthorized: false, ...secure })
      : net.connect(port, '127.0.0.1');
    const chunks = [];
    let timedOut = false;
    sock.once(secure ? 'secureConnect' : 'connect', () => sock.write(bytes));
    sock.setTimeout(timeout, () => {
      timedOut = true;
      sock.destroy();
    });
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', () => {});
    sock.on('close', () => resolve({ data: Buffer.concat(chunks), closed: !timedOut }));
  });
}

async function startServer(t, s, config) {
  const port = await freePort();
  const name = `${port}.hcl`;
  s.file(name, `host = "127.0.0.1"\nport = ${port}\n${config}`);
  const p = s.start(['--config', path.join(s.dir, name)], /Listening on/);
  t.after(async () => {
    if (p.child.exitCode === null) {
      p.child.kill('SIGINT');
      await p.exited;
    }
  });
  await p.ready;
  for (let i = 0; ; i++) {
    const ok = await new Promise((resolve) => {
      const c = net.connect(port, '127.0.0.1', () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (ok) break;
    if (i > 100) throw new Error(`nothing listens on ${port}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return { port, proc: p };
}

// What a client sees of the page and of a bundle file (plain and gzip).
async function snapshot(port) {
  const page = await get(port, '/');
  const file = await get(port, '/dist/index-pavlet.html');
  const gz = await get(port, '/dist/index-pavlet.html', { 'Accept-Encoding': 'gzip' });
  assert.equal(page.status, 200);
  assert.equal(file.status, 200);
  assert.equal(gz.headers['content-encoding'], 'gzip');
  assert.deepEqual(zlib.gunzipSync(gz.body), file.body);
  return { page: page.body, file: file.body, gz: gz.body };
}

// A client that sends its header one byte a second, for at most `limit`
// bytes; resolves with the seconds it was able to keep sending.
function trickle(port, limit) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    const text = 'GET / HTTP/1.1\r\nHost: x\r\nX-Slow: ' + 'a'.repeat(limit);
    let sent = 0;
    let timer;
    const started = Date.now();
    const done = (closedByServer) => {
      clearInterval(timer);
      sock.destroy();
      resolve({ closedByServer, seconds: (Date.now() - started) / 1000, sent });
    };
    sock.on('connect', () => {
      timer = setInterval(() => {
        if (sent >= text.length || sent >= limit) return done(false);
        sock.write(text[sent++]);
      }, 1000);
    });
    sock.on('error', () => {});
    sock.on('close', () => done(true));
  });
}

const status = (reply) => {
  const m = /^HTTP\/1\.1 (\d{3}) /.exec(reply.data.toString('latin1'));
  return m ? Number(m[1]) : 0;
};

test('hostile requests get an error reply or a closed connection; the server keeps serving', async (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const { port } = await startServer(t, s, '');
  const before = await snapshot(port);

  // The read limit (10 s) must close a connection that never finishes its
  // header, however steadily it sends; 40 bytes bound the attempt.
  const slow = trickle(port, 40);

  const huge = 'x'.repeat(16 << 10);
  const many = Array.from({ length: 400 }, (_, i) => `X-H${i}: ${'v'.repeat(20)}\r\n`).join('');
  const cases = [
    // Malformed request lines.
    ['GARBAGE\r\n\r\n', [400]],
    ['GET\r\n\r\n', [400]],
    [' GET / HTTP/1.1\r\nHost: x\r\n\r\n', [400]],
    ['GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n', [400]],
    ['GET / HTTP/x.y\r\nHost: x\r\n\r\n', [400]],
    ['GET /a\0b HTTP/1.1\r\nHost: x\r\n\r\n', [400]],
    ['GET /a\rb HTTP/1.1\r\nHost: x\r\n\r\n', [400]],
    ['\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03', [400]],
    // Bad header syntax, missing or repeated Host, request smuggling shapes.
    ['GET / HTTP/1.1\r\nHost x\r\n\r\n', [400]],
    ['GET / HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n', [400]],
    ['GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n', [400]],
    ['GET / HTTP/1.1\r\n\r\n', [400]],
    ['GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n', [400]],
    ['POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd', [400]],
    ['POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n', [400]],
    ['POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nZZ\r\n\r\n', [400]],
    ['POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n', [400]],
    // Oversized header block: one long field, or many short ones.
    [`GET / HTTP/1.1\r\nHost: x\r\nX-Big: ${huge}\r\n\r\n`, [431]],
    [`GET / HTTP/1.1\r\nHost: x\r\n${many}\r\n`, [431]],
    [`GET /${huge} HTTP/1.1\r\nHost: x\r\n\r\n`, [431]],
    // A body over the limit, announced or sent in chunks.
    ['POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11534336\r\n\r\n', [413]],
    ['POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nB00000\r\nbbbb', [413]],
    // Paths that decode to control bytes, climb out, hide a slash or are
    // not UTF-8.
    ['GET /a%00b HTTP/1.1\r\nHost: x\r\n\r\n', [400]],
    ['GET /a%0d%0aSet-Cookie:%20x=1 HTTP/1.1\r\nHost: x\r\n\r\n', [400]],
    ['GET /dist/%zz HTTP/1.1\r\nHost: x\r\n\r\n', [400]],
    ['GET /dist/../../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n', [301]],
    ['GET /dist/..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\nHost: x\r\n\r\n', [301, 404]],
    ['GET /dist%2Findex-pavlet.html HTTP/1.1\r\nHost: x\r\n\r\n', [404]],
    ['GET /dist/%c3%28%ff.js HTTP/1.1\r\nHost: x\r\n\r\n', [404]],
    ['GET /dist/\xc3\x28\xff.js HTTP/1.1\r\nHost: x\r\n\r\n', [400, 404]],
  ];
  const replies = await Promise.all(cases.map(([bytes]) => exchange(port, Buffer.from(bytes, 'latin1'))));
  cases.forEach(([bytes, want], i) => {
    const reply = replies[i];
    const shown = JSON.stringify(bytes.slice(0, 60));
    assert.ok(reply.closed, `${shown}: the server left the connection open`);
    assert.ok(want.includes(status(reply)), `${shown}: ${JSON.stringify(reply.data.toString('latin1').slice(0, 120))}`);
    assert.doesNotMatch(reply.data.toString('latin1'), /\r\nSet-Cookie:/i, shown);
  });

  const trickled = await slow;
  assert.ok(trickled.closedByServer, `a client trickling its header kept the connection for ${trickled.seconds} s`);
  assert.ok(trickled.sent < 40, `the slow client sent ${trickled.sent} bytes`);

  assert.deepEqual(await snapshot(port), before);
});

test('bytes that are not TLS or not HTTP/2 close the connection; HTTP/2 keeps serving', async (t) => {
  const s = sandbox();
  t.after(() => s.cleanup());
  const made = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '1', '-subj', '/CN=127.0.0.1', '-keyout', path.join(s.dir, 'key.pem'),
    '-out', path.join(s.dir, 'cert.pem')], { encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const { port } = await startServer(t, s,
    `HTTPSCertificateFile = "${path.join(s.dir, 'cert.pem')}"\nHTTPSCertificateKeyFile = "${path.join(s.dir, 'key.pem')}"\n`);

  const h2get = (client, target) => new Promise((resolve, reject) => {
    const req = client.request({ ':path': target });
    const chunks = [];
    let headers;
    req.on('response', (h) => (headers = h));
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve({ status: headers[':status'], body: Buffer.concat(chunks) }));
    req.on('error', reject);
    req.setTimeout(15000, () => req.close());
  });
  const fetchBoth = async () => {
    const client = http2.connect(`https://127.0.0.1:${port}`, { rejectUnauthorized: false });
    client.on('error', () => {});
    try {
      return [await h2get(client, '/'), await h2get(client, '/dist/index-pavlet.html')];
    } finally {
      client.close();
    }
  };
  const before = await fetchBoth();
  assert.deepEqual(before.map((r) => r.status), [200, 200]);

  const h2 = { ALPNProtocols: ['h2'] };
  const replies = await Promise.all([
    // Plain HTTP and random bytes where a TLS handshake belongs.
    exchange(port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n'),
    exchange(port, Buffer.alloc(300, 0xab)),
    // HTTP/2 negotiated, then a wrong preface, or a right one followed by a
    // frame that is not SETTINGS.
    exchange(port, 'GET / HTTP/1.1\r\nHost: x\r\n\r\n', { secure: h2 }),
    exchange(port, Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'),
      Buffer.from([0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0])]), { secure: h2 }),
    // A HEADERS frame whose header block is not valid HPACK.
    exchange(port, Buffer.concat([Buffer.from('PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n'),
      Buffer.from([0, 0, 0, 4, 0, 0, 0, 0, 0]), Buffer.from([0, 0, 4, 1, 5, 0, 0, 0, 1, 0xff, 0xff, 0xff, 0xff])]),
    { secure: h2 }),
  ]);
  replies.forEach((r, i) => assert.ok(r.closed, `case ${i}: the server left the connection open`));

  assert.deepEqual(await fetchBoth(), before);
});
