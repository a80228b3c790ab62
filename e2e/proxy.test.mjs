// The SQL proxy end to end: the real binary between raw WebSocket frames and
// TCP backends on loopback. The handshake, the relay in both directions, the
// ways a relay ends, the target and token errors, and a loop that breaks
// thousands of relays and checks that nothing leaks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import fs from 'node:fs';
import crypto from 'node:crypto';
import { sandbox, BIN, freePort } from './lib.mjs';
import { rawConnect, openProxy, frame, binary, closeFrame, UPGRADE_HEADERS } from './ws.mjs';

const SECRET = 'e2e-connection-secret';
const ASAN = /\/asan\//.test(BIN);

// Waits for `pred` to hold, checking after each event loop turn and at
// least every 20 ms; false when it does not within `ms`.
async function eventually(pred, ms = 20000) {
  const until = Date.now() + ms;
  while (!(await pred())) {
    if (Date.now() > until) return false;
    await new Promise((r) => setTimeout(r, 20));
  }
  return true;
}

// A TCP backend on loopback; `onConn` is set per test.
async function startBackend() {
  const b = { conns: 0, sockets: new Set(), onConn: (s) => s.pipe(s) };
  b.srv = net.createServer((s) => {
    b.conns++;
    b.sockets.add(s);
    s.on('error', () => {});
    s.on('close', () => b.sockets.delete(s));
    b.onConn(s);
  });
  await new Promise((resolve) => b.srv.listen(0, '127.0.0.1', resolve));
  b.port = b.srv.address().port;
  return b;
}

async function startServer(s, config) {
  const port = await freePort();
  s.file('pavlet.hcl', config);
  const p = s.start(['--host', '127.0.0.1', '--port', String(port), '--config', 'pavlet.hcl'], /serving with HTTP\n/);
  await p.ready;
  p.port = port;
  return p;
}

// The access log writes one line when a request's handler returns, so a
// new line means the proxy has finished with a request.
const accessLines = (srv) => srv.stdout.split('\n').filter((l) => l.includes('"GET /proxy') || l.includes('/proxy?')).length;

const b64url = (x) => Buffer.from(x).toString('base64url');
function token(claims, { alg = 'HS256', secret = SECRET, signature } = {}) {
  const head = b64url(JSON.stringify({ alg, typ: 'JWT' })) + '.' + b64url(JSON.stringify(claims));
  if (signature !== undefined) return head + '.' + signature;
  const hash = { HS256: 'sha256', HS384: 'sha384', HS512: 'sha512' }[alg];
  return head + '.' + crypto.createHmac(hash, secret).update(head).digest('base64url');
}

let sb;
let srv;
let backend;

before(async () => {
  sb = sandbox();
  backend = await startBackend();
  srv = await startServer(sb, `jwtSecret = "${SECRET}"\n`);
});

after(async () => {
  srv.child.kill('SIGINT');
  await srv.exited;
  backend.srv.close();
  for (const s of backend.sockets) s.destroy();
  sb.cleanup();
});

const target = () => `hostname=127.0.0.1&port=${backend.port}`;

test('handshake refusals come after the dial, with the version header and the reason phrase', async () => {
  backend.onConn = (s) => s.pipe(s);
  const cases = [
    { method: 'POST', headers: UPGRADE_HEADERS, status: 405, body: 'Method Not Allowed\n' },
    { method: 'GET', headers: '', status: 400, body: 'Bad Request\n' },
  ];
  for (const c of cases) {
    const before = backend.conns;
    const conn = await rawConnect(srv.port, `${c.method} /proxy?${target()} HTTP/1.1\r\nHost: x\r\n${c.headers}\r\n`);
    const r = await conn.reply();
    conn.destroy();
    assert.equal(r.status, c.status);
    assert.match(r.head, /\r\nSec-Websocket-Version: 13\r\n/);
    assert.equal(r.body, c.body);
    assert.ok(await eventually(() => backend.conns === before + 1), "the backend was dialled first");
    assert.ok(await eventually(() => backend.sockets.size === 0), 'and then closed');
  }
  assert.ok(await eventually(() => srv.stderr.includes('request method is not GET')));
  assert.ok(await eventually(() => srv.stderr.includes("'upgrade' token not found in 'Connection' header")));
});

test('the 101 reply is exact; bytes pass unchanged both ways; a zero-length message writes nothing', async () => {
  backend.onConn = (s) => {
    s.write('greeting');
    s.pipe(s);
  };
  const conn = await rawConnect(
    srv.port,
    `GET /proxy?${target()} HTTP/1.1\r\nHost: x\r\nOrigin: https://elsewhere.example\r\n${UPGRADE_HEADERS}` +
      'Sec-WebSocket-Protocol: mysql\r\nSec-WebSocket-Extensions: permessage-deflate\r\n\r\n',
  );
  const head = (await conn.reader.take(129)).toString();
  assert.equal(
    head,
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      'Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n',
  );
  const hello = await conn.message();
  assert.deepEqual([hello.opcode, hello.data.toString()], [2, 'greeting']);
  const bytes = crypto.randomBytes(100000);
  conn.send(Buffer.concat([binary(Buffer.alloc(0)), binary(bytes)]));
  let got = Buffer.alloc(0);
  while (got.length < bytes.length) {
    const m = await conn.message();
    assert.ok(m, 'the relay ended early');
    assert.equal(m.opcode, 2);
    got = Buffer.concat([got, m.data]);
  }
  assert.ok(got.equals(bytes));
  conn.send(closeFrame(1000));
  await conn.closed;
});

test('70,000 backend bytes arrive in order as messages of at most 32,768 bytes', async () => {
  const data = crypto.randomBytes(70000);
  backend.onConn = (s) => s.write(data);
  const conn = await openProxy(srv.port, target());
  const parts = [];
  let total = 0;
  while (total < data.length) {
    const m = await conn.message();
    assert.ok(m);
    assert.ok(m.data.length <= 32768, `message of ${m.data.length} bytes`);
    parts.push(m.data);
    total += m.data.length;
  }
  assert.ok(parts.length >= 3);
  assert.ok(Buffer.concat(parts).equals(data));
  conn.destroy();
});

test('how relays end: what is echoed, what is logged', async () => {
  backend.onConn = (s) => s.pipe(s);
  const cases = [
    { name: 'close 1000', send: closeFrame(1000), echo: Buffer.from([3, 0xe8]), logged: null },
    { name: 'close 1001', send: closeFrame(1001), echo: Buffer.from([3, 0xe9]), logged: null },
    { name: 'close without code', send: closeFrame(), echo: Buffer.alloc(0), logged: 'websocket: close 1005 \\(no status\\)' },
    { name: 'text message', send: frame(0x81, 'select 1'), echo: null, logged: 'Non-binary message type detected from client: 1' },
    { name: 'unmasked frame', send: frame(0x82, 'x', { masked: false }), echo: Buffer.from('\x03\xeaincorrect mask flag', 'latin1'), logged: null },
  ];
  const errStart = srv.stderr.length;
  for (const c of cases) {
    const lines = accessLines(srv);
    const errBefore = srv.stderr.length;
    const conn = await openProxy(srv.port, target());
    conn.send(c.send);
    const f = await conn.frame();
    if (c.echo === null) {
      assert.equal(f, null, `${c.name}: no close frame from the server`);
    } else {
      assert.equal(f.opcode, 8, c.name);
      assert.ok(f.payload.equals(c.echo), `${c.name}: echo ${f.payload.toString('hex')}`);
    }
    await conn.closed;
    assert.ok(await eventually(() => accessLines(srv) > lines), `${c.name}: the handler returned`);
    if (c.logged) {
      const re = new RegExp(`${c.logged}[^]*Proxy error`);
      assert.ok(await eventually(() => re.test(srv.stderr.slice(errBefore))), c.name);
    }
  }
  // Standard error is one ordered stream: once a last, known line is there,
  // every line logged before it is too, and the orderly ends must not be
  // among them.
  const marker = await rawConnect(srv.port, `POST /proxy?${target()} HTTP/1.1\r\nHost: x\r\n\r\n`);
  await marker.reply();
  marker.destroy();
  assert.ok(await eventually(() => srv.stderr.slice(errStart).includes('request method is not GET')));
  const logged = srv.stderr.slice(errStart);
  for (const orderly of ['close 1000', 'close 1001', 'incorrect mask flag']) {
    assert.ok(!logged.includes(orderly), `${orderly} was logged:\n${logged}`);
  }
});

test('target errors are answered 400 with their message and dial nothing', async () => {
  const cases = [
    ['', 'invalid params, must specify either connectionID or hostname & port'],
    ['hostname=127.0.0.1', 'invalid params, must specify either connectionID or hostname & port'],
    ['id=nope', 'no cluster with id `nope` found'],
  ];
  const before = backend.conns;
  for (const [q, msg] of cases) {
    const conn = await rawConnect(srv.port, `GET /proxy?${q} HTTP/1.1\r\nHost: x\r\n${UPGRADE_HEADERS}\r\n`);
    const r = await conn.reply();
    conn.destroy();
    assert.equal(r.status, 400, q);
    assert.equal(r.body, msg + '\n', q);
  }
  const conn = await rawConnect(srv.port, `GET /proxy?hostname=h&port=abc HTTP/1.1\r\nHost: x\r\n${UPGRADE_HEADERS}\r\n`);
  const r = await conn.reply();
  conn.destroy();
  assert.equal(r.status, 400);
  assert.match(r.body, /^failed to parse port as integer: .*abc/);
  assert.equal(backend.conns, before);
});

test('dial failures: a refused port and a port out of range are 502', async () => {
  const closedPort = await freePort();
  for (const q of [`hostname=127.0.0.1&port=${closedPort}`, 'hostname=127.0.0.1&port=70000']) {
    const conn = await rawConnect(srv.port, `GET /proxy?${q} HTTP/1.1\r\nHost: x\r\n${UPGRADE_HEADERS}\r\n`);
    const r = await conn.reply();
    conn.destroy();
    assert.equal(r.status, 502, q);
    assert.equal(r.body, '502 bad gateway\n');
  }
  assert.ok(await eventually(() => /connection refused\n[^]*Proxy error/.test(srv.stderr)));
});

test('connection tokens name the endpoint', async () => {
  backend.onConn = (s) => s.pipe(s);
  const ep = `127.0.0.1:${backend.port}`;
  for (const alg of ['HS256', 'HS384', 'HS512']) {
    const conn = await openProxy(srv.port, `id=${token({ end: ep, nam: 'db' }, { alg })}`);
    conn.send(binary('ping ' + alg));
    assert.equal((await conn.message()).data.toString(), 'ping ' + alg);
    conn.destroy();
  }
  // Pieces after the port are ignored.
  const extra = await openProxy(srv.port, `id=${token({ end: `${ep}:9` })}`);
  extra.destroy();

  const jwtErr = (m) => `failed to get cluster info from jwt: ${m}`;
  const refused = jwtErr('failed to parse and validate jwt: signing method not supported');
  const cases = [
    [token({ end: ep }, { alg: 'none', signature: '' }), refused],
    [token({ end: ep }, { alg: 'RS256', signature: 'c2ln' }), refused],
    [token({ end: ep }, { secret: 'wrong' }), jwtErr('failed to parse and validate jwt: signature is invalid')],
    [token({ end: '127.0.0.1:' }), jwtErr('failed to parse endpoint as `host:port`, port is not a number')],
    [token({ end: ':3307' }), jwtErr('endpoint must not be empty')],
    [token({ nam: 'x' }), jwtErr('endpoint must not be empty')],
  ];
  for (const [t, msg] of cases) {
    const conn = await rawConnect(srv.port, `GET /proxy?id=${t} HTTP/1.1\r\nHost: x\r\n${UPGRADE_HEADERS}\r\n`);
    const r = await conn.reply();
    conn.destroy();
    assert.equal(r.status, 400, msg);
    assert.equal(r.body, msg + '\n');
  }
  const long = await rawConnect(
    srv.port,
    `GET /proxy?id=${token({ end: ep, nam: 'a'.repeat(41) })} HTTP/1.1\r\nHost: x\r\n${UPGRADE_HEADERS}\r\n`,
  );
  const r = await long.reply();
  long.destroy();
  assert.equal(r.status, 400);
  assert.ok(r.body.startsWith(jwtErr('invalid cluster info object: ')), r.body);
});

test('a token without a configured secret is refused', async () => {
  const s = sandbox();
  const other = await startServer(s, '');
  try {
    const t = token({ end: '127.0.0.1:1' });
    const conn = await rawConnect(other.port, `GET /proxy?id=${t} HTTP/1.1\r\nHost: x\r\n${UPGRADE_HEADERS}\r\n`);
    const r = await conn.reply();
    conn.destroy();
    assert.equal(r.status, 400);
    assert.equal(
      r.body,
      'jwt connection details can only be passed in if a JWT secret is specified in the pavlet server configuration\n',
    );
  } finally {
    other.child.kill('SIGINT');
    await other.exited;
    s.cleanup();
  }
});

test('a silent backend makes the server ping every 30 seconds', { skip: process.env.PAVLET_E2E_SLOW !== '1', timeout: 180000 }, async () => {
  backend.onConn = () => {};
  const conn = await openProxy(srv.port, target());
  let last = Date.now();
  for (let i = 0; i < 2; i++) {
    const f = await conn.frame(60000);
    assert.ok(f, 'no ping within 60 s');
    assert.deepEqual([f.opcode, f.payload.length], [9, 0]);
    const waited = Date.now() - last;
    assert.ok(waited >= 29000, `ping after ${waited} ms of silence`);
    last = Date.now();
  }
  conn.destroy();
});

// ---------------------------------------------------------------------------
// Breaking relays at every stage must leave nothing behind.

function procStatus(pid) {
  const fds = fs.readdirSync(`/proc/${pid}/fd`).length;
  const rss = Number(/VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
  return { fds, rss };
}

// Resolves true when the server closed the connection within the wait.
const closedWithin = (c, ms = 20000) =>
  Promise.race([c.closed.then(() => true), new Promise((r) => setTimeout(() => r(false), ms).unref())]);

// One relay, broken in the way numbered `kind`. Returns false when the
// server did not end it as it should have.
async function breakOne(kind) {
  const request = `GET /proxy?${target()} HTTP/1.1\r\nHost: x\r\n${UPGRADE_HEADERS}\r\n`;
  if (kind === 0) {
    // Gone in the middle of the handshake.
    const c = await rawConnect(srv.port, request.slice(0, 40));
    c.destroy();
    return true;
  }
  const c = await rawConnect(srv.port, request);
  const head = await c.reader.take(129);
  if (!head) {
    c.destroy();
    return false;
  }
  let ok = true;
  switch (kind) {
    case 1: // dropped right after the upgrade
      break;
    case 2: // a frame cut off half-way
      c.send(binary(Buffer.alloc(1000, 1)).subarray(0, 300));
      break;
    case 3: // a control frame longer than 125 bytes
      c.send(frame(0x89, Buffer.alloc(200)));
      ok = await closedWithin(c);
      break;
    case 4: // an orderly close
      c.send(binary('x'));
      c.send(closeFrame(1000));
      ok = await closedWithin(c);
      break;
    case 5: // data in flight both ways when the browser goes
      c.send(binary(Buffer.alloc(40000, 7)));
      ok = (await c.frame()) !== null;
      break;
    case 6: // the backend leaves first
      c.send(binary('quit'));
      ok = await closedWithin(c);
      break;
  }
  c.destroy();
  return ok;
}

test('relays broken at every stage leak no descriptors and no memory', { timeout: 900000 }, async () => {
  const pid = srv.child.pid;
  backend.onConn = (s) =>
    s.on('data', (d) => {
      if (d.includes('quit')) s.destroy();
      else s.write(d);
    });
  const total = ASAN ? 2000 : 10000;
  const parallel = 20;
  let next = 0;
  let failed = 0;
  const run = async (n) => {
    const workers = [];
    const end = next + n;
    for (let w = 0; w < parallel; w++) {
      workers.push(
        (async () => {
          while (next < end) if (!(await breakOne(next++ % 7))) failed++;
        })(),
      );
    }
    await Promise.all(workers);
  };
  const settled = async (want) => eventually(() => procStatus(pid).fds <= want && backend.sockets.size <= 1, 30000);

  // A relay that stays open through the loop must be unaffected.
  const keeper = await openProxy(srv.port, target());
  // Warm up first, so the allocator's pools are as large as the loop needs.
  await run(500);
  assert.ok(await settled(Infinity));
  const start = procStatus(pid);
  await run(total);
  assert.equal(failed, 0, 'relays the server did not end as it should');
  assert.ok(await settled(start.fds), `descriptors: ${start.fds} before, ${procStatus(pid).fds} after`);
  const end = procStatus(pid);
  // Under the sanitizer freed memory sits in quarantine; only the release
  // build's resident size says something about leaks.
  const marginKb = 16 * 1024;
  if (!ASAN) assert.ok(end.rss <= start.rss + marginKb, `VmRSS ${start.rss} kB before, ${end.rss} kB after`);
  console.log(`# ${total} broken relays: fds ${start.fds} -> ${end.fds}, VmRSS ${start.rss} -> ${end.rss} kB`);

  keeper.send(binary('kept'));
  assert.equal((await keeper.message()).data.toString(), 'kept');
  keeper.destroy();
  // New relays work too.
  backend.onConn = (s) => s.pipe(s);
  const conn = await openProxy(srv.port, target());
  conn.send(binary('still here'));
  assert.equal((await conn.message()).data.toString(), 'still here');
  conn.destroy();
});
