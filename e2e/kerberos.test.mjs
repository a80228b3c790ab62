// Kerberos sign-on through the real binary: a throwaway realm with a real
// KDC (scripts/peers/krb-realm.sh), curl obtaining a service ticket for
// HTTP/localhost after the server's Negotiate challenge, and the server
// handing the SPNEGO token back as the body, byte for byte.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

import { sandbox, spawnSync } from './lib.mjs';

const REALM_SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'scripts', 'peers', 'krb-realm.sh');
const KRB_TOOLS = ['krb5kdc', 'kdb5_util', 'kadmin.local', 'kinit', 'klist'];
const SBIN_PATH = `${process.env.PATH}:/usr/sbin:/sbin`;
// The GSS-API mechanism OID of SPNEGO, 1.3.6.1.5.5.2, as a DER element.
const SPNEGO_OID = Buffer.from([0x06, 0x06, 0x2b, 0x06, 0x01, 0x05, 0x05, 0x02]);

function missingTools() {
  const env = { ...process.env, PATH: SBIN_PATH };
  return KRB_TOOLS.filter((t) => spawnSync('sh', ['-c', `command -v ${t}`], { env }).status !== 0);
}

async function freeTCPPort() {
  const srv = net.createServer();
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const { port } = srv.address();
  await new Promise((resolve) => srv.close(resolve));
  return port;
}

async function udpFree(port) {
  const sock = dgram.createSocket('udp4');
  const ok = await new Promise((resolve) => {
    sock.once('error', () => resolve(false));
    sock.bind(port, '127.0.0.1', () => resolve(true));
  });
  await new Promise((resolve) => sock.close(resolve));
  return ok;
}

// The KDC listens on one port over TCP and UDP.
async function freeKDCPort() {
  for (let i = 0; i < 20; i++) {
    const port = await freeTCPPort();
    if (await udpFree(port)) return port;
  }
  throw new Error('no port free for both TCP and UDP');
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Stops the KDC that the realm script left running, by its id, and only if
// that id still belongs to a KDC.
async function stopKDC(pidFile) {
  let pid;
  try {
    pid = Number(fs.readFileSync(pidFile, 'utf8').trim());
  } catch {
    return;
  }
  if (!(pid > 1)) return;
  let comm = '';
  try {
    comm = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return;
  }
  if (comm !== 'krb5kdc') return;
  process.kill(pid, 'SIGTERM');
  for (let i = 0; i < 100 && alive(pid); i++) await new Promise((r) => setTimeout(r, 100));
  if (alive(pid)) process.kill(pid, 'SIGKILL');
}

function request(port, path) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.setTimeout(10000, () => req.destroy(new Error(`timeout: GET ${path}`)));
    req.on('error', reject);
    req.end();
  });
}

async function startServer(t) {
  const s = sandbox();
  const port = await freeTCPPort();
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
  // The log line comes before the socket is open; wait until it answers.
  for (let i = 0; ; i++) {
    try {
      await request(port, '/api/ping');
      break;
    } catch (e) {
      if (i > 50) throw e;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
  return port;
}

// Reads a GSS-API initial context token (RFC 2743, 3.1): APPLICATION 0
// (0x60), a DER length that covers the rest exactly, then the mechanism OID.
function initialTokenMechanism(buf) {
  assert.equal(buf[0], 0x60, `not an initial context token: ${buf.subarray(0, 8).toString('hex')}`);
  let len = buf[1];
  let off = 2;
  if (len & 0x80) {
    const n = len & 0x7f;
    assert.ok(n >= 1 && n <= 4, `bad length form 0x${len.toString(16)}`);
    len = buf.subarray(2, 2 + n).reduce((acc, b) => acc * 256 + b, 0);
    off = 2 + n;
  }
  assert.equal(len, buf.length - off, 'the token length does not match the bytes received');
  return buf.subarray(off, off + SPNEGO_OID.length);
}

test('curl signs in with a real KDC and the mirror returns its SPNEGO token', async (t) => {
  const missing = missingTools();
  if (missing.length) {
    t.skip(`Kerberos tools missing (${missing.join(', ')}): install krb5-kdc krb5-admin-server krb5-user`);
    return;
  }

  const k = fs.mkdtempSync(path.join(os.tmpdir(), 'pavlet-krb-'));
  t.after(async () => {
    await stopKDC(path.join(k, 'kdc.pid'));
    fs.rmSync(k, { recursive: true, force: true });
  });
  const kdcPort = await freeKDCPort();
  const realm = spawnSync('bash', [REALM_SCRIPT], {
    env: { ...process.env, K: k, KDC_PORT: String(kdcPort) },
    encoding: 'utf8',
    timeout: 120000,
  });
  assert.equal(realm.status, 0, `realm script failed:\n${realm.stdout}\n${realm.stderr}`);
  const krbEnv = { ...process.env, KRB5_CONFIG: path.join(k, 'krb5.conf'), KRB5CCNAME: `FILE:${path.join(k, 'ccache')}` };

  const port = await startServer(t);

  // Without credentials the endpoint challenges; that is what makes a client negotiate.
  const challenge = await request(port, '/api/kerberos-authentication');
  assert.equal(challenge.status, 401);
  assert.equal(challenge.headers['www-authenticate'], 'Negotiate');

  const curl = spawnSync(
    'curl',
    ['-sS', '--ipv4', '--max-time', '30', '--anyauth', '-u', ':', '--negotiate', '-w', '\n%{http_code}',
      `http://localhost:${port}/api/kerberos-authentication`],
    { env: krbEnv, encoding: 'utf8', timeout: 60000 },
  );
  assert.equal(curl.status, 0, `curl failed: ${curl.stderr}`);
  const cut = curl.stdout.lastIndexOf('\n');
  const body = curl.stdout.slice(0, cut);
  assert.equal(curl.stdout.slice(cut + 1), '200', `body: ${body}`);

  // The body is the client's token exactly as sent: base64 without padding
  // damage or an added line feed.
  assert.match(body, /^[A-Za-z0-9+/]+={0,2}$/);
  const token = Buffer.from(body, 'base64');
  assert.equal(token.toString('base64'), body);
  assert.deepEqual(initialTokenMechanism(token), SPNEGO_OID);

  // The ticket in the token came from the realm's KDC.
  const klist = spawnSync('klist', [], { env: { ...krbEnv, PATH: SBIN_PATH }, encoding: 'utf8' });
  assert.match(klist.stdout, /HTTP\/localhost@E2E\.TEST/);
});
