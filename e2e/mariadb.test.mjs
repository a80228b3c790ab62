// A real database through the proxy: a private MariaDB, the real binary, and
// the mariadb command-line client reaching the proxy over a small bridge
// (a local TCP port carried over a WebSocket to /proxy). What the client
// gets through the proxy must be what it gets directly.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { spawn, spawnSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { sandbox, freePort } from './lib.mjs';
import { bridge } from './ws.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const peers = path.join(here, '..', 'scripts', 'peers');
const USER = 'zorbel';
const PASS = 'zorbelpw';

// Runs a command without blocking the event loop (the bridge lives in this
// process), with a bounded time.
function run(cmd, args, ms = 120000) {
  return new Promise((resolve) => {
    const child = spawn(cmd, args);
    const out = [];
    let stderr = '';
    child.stdout.on('data', (d) => out.push(d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.on('close', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout: Buffer.concat(out).toString(), stderr });
    });
  });
}

const client = (port, sql, pass = PASS) =>
  run('mariadb', ['--no-defaults', '-h127.0.0.1', `-P${port}`, `-u${USER}`, `-p${pass}`, '--batch', '-e', sql]);

let db;
let sb;
let srv;
let br;

before(async () => {
  const dbPort = await freePort();
  const started = spawnSync('bash', [path.join(peers, 'mariadb-start.sh')], {
    env: { ...process.env, PORT: String(dbPort), DB_USER: USER, DB_PASS: PASS },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(started.status, 0, `mariadb-start.sh failed:\n${started.stdout}\n${started.stderr}`);
  const base = /BASE=(\S+)/.exec(started.stdout)[1];
  db = { port: dbPort, base };

  sb = sandbox();
  const port = await freePort();
  srv = sb.start(['--host', '127.0.0.1', '--port', String(port)], /serving with HTTP\n/);
  await srv.ready;
  br = await bridge(port, `hostname=127.0.0.1&port=${dbPort}`);
});

after(async () => {
  if (br) await br.close();
  if (srv) {
    srv.child.kill('SIGINT');
    await srv.exited;
  }
  if (sb) sb.cleanup();
  if (db) spawnSync('bash', [path.join(peers, 'mariadb-stop.sh')], { env: { ...process.env, BASE: db.base }, timeout: 30000 });
});

test('login and a query through the proxy give what the database gives directly', async () => {
  const sql = 'SELECT id, name, email FROM sample.customers ORDER BY id; SELECT VERSION(), 1 + 1';
  const direct = await client(db.port, sql);
  const proxied = await client(br.port, sql);
  assert.equal(direct.code, 0, direct.stderr);
  assert.equal(proxied.code, 0, proxied.stderr);
  assert.match(proxied.stdout, /Dörte Ünicode/);
  assert.equal(proxied.stdout, direct.stdout);
});

test('a wrong password is refused by the database with error 1045', async () => {
  const r = await client(br.port, 'SELECT 1', 'wrong');
  assert.notEqual(r.code, 0);
  assert.match(r.stderr, /ERROR 1045 \(28000\)/);
});

test('100,000 rows through the proxy are identical to the direct result', async () => {
  const sql = 'SELECT seq, MD5(seq), REPEAT(CHAR(65 + seq % 26), seq % 50) FROM sample.seq_1_to_100000';
  const direct = await client(db.port, sql);
  const proxied = await client(br.port, sql);
  assert.equal(direct.code, 0, direct.stderr);
  assert.equal(proxied.code, 0, proxied.stderr);
  assert.equal(proxied.stdout.split('\n').length, 100002);
  assert.ok(proxied.stdout === direct.stdout, 'the proxied rows differ from the direct ones');
  // Clean ends through the bridge are orderly: nothing was logged.
  assert.doesNotMatch(srv.stderr, /Proxy error/);
});
