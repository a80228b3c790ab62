// The cluster registry API against the real binary, a real state file and
// real sockets: every reply of the API, the state file after each change
// (and after a restart), concurrent creates, a state file that cannot be
// written, and bad input that must change nothing.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import test from 'node:test';

import { sandbox, freePort } from './lib.mjs';

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const EMPTY_STATE = 'version = 1\n\n\n';

function request(port, method, target, { body, headers = {}, agent = false } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers, agent }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () =>
        resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString('utf8') }),
      );
    });
    req.setTimeout(30000, () => req.destroy(new Error(`timeout: ${method} ${target}`)));
    req.on('error', reject);
    req.end(body);
  });
}

// Sends bytes as they are, ends the sending side, and returns whatever came
// back before the close.
function raw(port, bytes) {
  return new Promise((resolve, reject) => {
    let out = '';
    const sock = net.connect(port, '127.0.0.1', () => sock.end(bytes));
    sock.setTimeout(30000, () => sock.destroy(new Error('timeout')));
    sock.on('data', (d) => (out += d));
    sock.on('close', () => resolve(out));
    sock.on('error', reject);
  });
}

// A server on a sandbox with a state file; restart() stops it with SIGINT
// and starts it again on the same files.
async function startServer(t, { mutations = true, state = 'version = 1\n' } = {}) {
  const s = sandbox();
  const port = await freePort();
  const conf = s.file('api.hcl', `host = "127.0.0.1"\nport = ${port}\ndisableClusterMutations = ${!mutations}\n`);
  const statePath = s.file('state/pavlet.hcl', state);
  const srv = { port, s, statePath, proc: null };
  srv.start = async () => {
    srv.proc = s.start(['--config', conf, '--state', statePath], /Listening on/);
    await srv.proc.ready;
    // "Listening on" is logged before the socket opens; wait until it answers.
    for (let i = 0; ; i++) {
      try {
        await request(port, 'GET', '/api/ping');
        break;
      } catch (e) {
        if (i > 100) throw e;
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  };
  srv.stop = async () => {
    if (srv.proc.child.exitCode === null && srv.proc.child.signalCode === null) {
      srv.proc.child.kill('SIGINT');
      const { code } = await srv.proc.exited;
      assert.equal(code, 0, srv.proc.stderr);
    }
  };
  srv.restart = async () => {
    await srv.stop();
    await srv.start();
  };
  srv.file = () => fs.readFileSync(statePath, 'utf8');
  srv.list = async () => {
    const r = await request(port, 'GET', '/api/clusters');
    assert.equal(r.status, 200);
    return JSON.parse(r.body).clusters;
  };
  srv.create = (record, target = '/api/clusters') =>
    request(port, 'POST', target, { body: typeof record === 'string' ? record : JSON.stringify(record) });
  t.after(async () => {
    if (srv.proc && srv.proc.child.exitCode === null && srv.proc.child.signalCode === null) {
      srv.proc.child.kill('SIGKILL');
      await srv.proc.exited;
    }
    s.cleanup();
  });
  await srv.start();
  return srv;
}

// The state file's blocks, by label, in file order.
const blockIds = (text) => [...text.matchAll(/^cluster "([^"]*)" \{$/gm)].map((m) => m[1]);

function assertJSON(r, want) {
  assert.equal(r.status, 200, r.body);
  assert.equal(r.headers['content-type'], 'text/json');
  assert.ok(r.body.endsWith('\n'));
  if (want !== undefined) assert.equal(r.body, want);
}

function assertError(r, status, body) {
  assert.equal(r.status, status, `${r.status} ${r.body}`);
  assert.equal(r.body, body);
  if (body !== '') assert.equal(r.headers['content-type'], 'text/plain; charset=utf-8');
}

test('every route of the API answers as documented, and the state file follows each change', async (t) => {
  const srv = await startServer(t);
  const { port } = srv;

  for (const p of ['/api/ping', '/api/ping/extra', '/api/pingpong']) {
    assertJSON(await request(port, 'GET', p), '{"success":true}\n');
  }
  assert.equal((await request(port, 'GET', '/api/metrics')).status, 200);
  for (const [method, p] of [['HEAD', '/api/ping'], ['POST', '/api/ping'], ['PUT', '/api/clusters'],
    ['DELETE', '/api/clusters'], ['DELETE', '/api/clusters/'], ['POST', '/api/metrics']]) {
    assertError(await request(port, method, p), 405, '');
  }
  for (const p of ['/api', '/api/', '/apiary', '/api/nothing', '/api/kerberos-authentication/']) {
    assertError(await request(port, 'GET', p), 404, '404 page not found\n');
  }
  const kerb = await request(port, 'DELETE', '/api/kerberos-authentication');
  assert.equal(kerb.status, 401);
  assert.equal(kerb.headers['www-authenticate'], 'Negotiate');

  assertJSON(await request(port, 'GET', '/api/clusters'), '{"clusters":[]}\n');

  // A sent id is replaced; keys match in any letter case; < > & escaped.
  const first = await srv.create({ id: 'chosen', NAME: '<Prod & Co>', HostName: 'db1', port: 3306, profile: 'PRODUCTION' });
  assertJSON(first);
  assert.ok(first.body.includes('"name":"\\u003cProd \\u0026 Co\\u003e"'), first.body);
  const a = JSON.parse(first.body).cluster;
  assert.match(a.id, UUID);
  assert.deepEqual(a, {
    id: a.id, name: '<Prod & Co>', description: '', hostname: 'db1', port: 3306, profile: 'PRODUCTION',
    websocket: false, websocketSSL: false, kerberosAutoLogin: false, monitoring: null, samlEnabled: false,
  });
  assert.deepEqual(blockIds(srv.file()), [a.id]);
  assert.ok(srv.file().includes('  name              = "<Prod & Co>"\n'), srv.file());

  // POST below /api/clusters creates just the same; text that the state file
  // must escape comes back unchanged after a restart.
  const tricky = 'tab\t"q" \\ ${x} \u00e9\u2028';
  const second = await srv.create(
    {
      name: 'Two', description: tricky, hostname: 'db2', port: 1, websocket: true, websocketSSL: true,
      monitoring: { isLocal: false, reuseCredentials: false, monitoringDatabaseName: 'm', port: 9, hostname: 'mon', username: 'u', password: 'p"w' },
    },
    '/api/clusters/anything',
  );
  assertJSON(second);
  const b = JSON.parse(second.body).cluster;
  assert.equal(b.description, tricky);
  assert.equal(b.monitoring.monitoringClusterName, null);
  assert.deepEqual(blockIds(srv.file()), [a.id, b.id]);

  for (const p of ['/api/clusters', '/api/clusters/anything', '/api/clustersX']) {
    assertJSON(await request(port, 'GET', p));
    assert.deepEqual(await srv.list(), [a, b], p);
  }

  // Refused creates change nothing.
  const before = srv.file();
  assertError(await srv.create(''), 400, '400 failed to parse request body: EOF\n');
  assertError(await srv.create({ hostname: 'h' }), 400, 'This cluster is not valid: the cluster name cannot be empty\n');
  assert.equal(srv.file(), before);

  // The registry survives a restart; a monitoring block without a cluster
  // name gets the default one when it is read back.
  await srv.restart();
  assert.deepEqual(await srv.list(), [a, { ...b, monitoring: { ...b.monitoring, monitoringClusterName: 'zorbel_cluster' } }]);

  // DELETE takes the first segment after /clusters/ as the id.
  assertJSON(await request(port, 'DELETE', `/api/clusters/${a.id}/def`), '{"success":true}\n');
  assert.deepEqual(blockIds(srv.file()), [b.id]);
  assertError(await request(port, 'DELETE', `/api/clusters/${a.id}`), 404, '404 not found\n');
  assertError(await request(port, 'DELETE', '/api/clusters/nope'), 404, '404 not found\n');

  assertJSON(await request(port, 'DELETE', `/api/clusters/${b.id}`), '{"success":true}\n');
  assertJSON(await request(port, 'GET', '/api/clusters'), '{"clusters":[]}\n');
  assert.equal(srv.file(), EMPTY_STATE);
  await srv.restart();
  assert.deepEqual(await srv.list(), []);
  assert.doesNotMatch(srv.proc.stderr, /Failed to commit/);
});

test('every copy of a duplicated id is deleted', async (t) => {
  const block = (id, name) => `cluster "${id}" {\n  name = "${name}"\n  hostname = "h"\n}\n`;
  const srv = await startServer(t, { state: `version = 1\n${block('c1', 'A')}${block('c2', 'B')}${block('c1', 'C')}` });
  assert.deepEqual((await srv.list()).map((c) => c.name), ['A', 'B', 'C']);
  assertJSON(await request(srv.port, 'DELETE', '/api/clusters/c1'), '{"success":true}\n');
  assert.deepEqual(blockIds(srv.file()), ['c2']);
});

test('without cluster mutations only listing is allowed', async (t) => {
  const state = 'version = 1\n\ncluster "c1" {\n  name = "Kept"\n  hostname = "h"\n  port = 3306\n}\n';
  const srv = await startServer(t, { mutations: false, state });
  assertError(await srv.create({ name: 'x', hostname: 'h' }), 405, '');
  assertError(await srv.create({ name: 'x', hostname: 'h' }, '/api/clusters/x'), 405, '');
  assertError(await request(srv.port, 'DELETE', '/api/clusters/c1'), 405, '');
  assert.deepEqual((await srv.list()).map((c) => [c.id, c.name, c.port]), [['c1', 'Kept', 3306]]);
  assert.equal(srv.file(), state);
});

test('concurrent creates on separate connections all land in the file', async (t) => {
  const srv = await startServer(t);
  const n = 50;
  const replies = await Promise.all(
    Array.from({ length: n }, (_, i) => srv.create({ name: `c${i}`, hostname: `h${i}`, port: i })),
  );
  for (const r of replies) assertJSON(r);
  const ids = replies.map((r) => JSON.parse(r.body).cluster.id);
  assert.equal(new Set(ids).size, n);
  assert.deepEqual(new Set(blockIds(srv.file())), new Set(ids));
  const listed = await srv.list();
  assert.equal(listed.length, n);
  await srv.restart();
  assert.deepEqual(await srv.list(), listed);
});

test('a state file that cannot be written is reported, and the server keeps serving', async (t) => {
  const srv = await startServer(t);
  const kept = JSON.parse((await srv.create({ name: 'kept', hostname: 'h' })).body).cluster;
  const saved = srv.file();

  // A folder in the file's place: the atomic rename onto it fails even for root.
  fs.rmSync(srv.statePath);
  fs.mkdirSync(srv.statePath);
  fs.writeFileSync(path.join(srv.statePath, 'keep'), '');

  assertError(await srv.create({ name: 'lost', hostname: 'h' }), 500, '500 internal server error\n');
  const del = await request(srv.port, 'DELETE', `/api/clusters/${kept.id}`);
  assert.equal(del.status, 400);
  assert.match(del.body, /^400 failed to commit transaction: rename .+: (Is a directory|is a directory)\n$/i);
  const logged = srv.proc.stderr.split('\n').filter((l) => l.includes('Failed to commit StateManager transaction: '));
  assert.equal(logged.length, 2, srv.proc.stderr);
  // The verbose form carries the stack below the line.
  assert.match(srv.proc.stderr, /Failed to commit StateManager transaction: [^\n]*\n[^\n]*\n\t[^\n]+:\d+/);

  // Memory kept both changes; no temporary file was left behind.
  assert.deepEqual((await srv.list()).map((c) => c.name), ['lost']);
  assert.deepEqual(fs.readdirSync(path.dirname(srv.statePath)), ['pavlet.hcl']);

  // Once the file can be written again, the next change stores everything.
  fs.rmSync(srv.statePath, { recursive: true });
  fs.writeFileSync(srv.statePath, saved);
  assertJSON(await srv.create({ name: 'after', hostname: 'h' }));
  assert.deepEqual((await srv.list()).map((c) => c.name), ['lost', 'after']);
  assert.equal(blockIds(srv.file()).length, 2);
  assertJSON(await request(srv.port, 'GET', '/api/ping'), '{"success":true}\n');
});

test('bad input changes neither the registry nor the file', async (t) => {
  const state = 'version = 1\n\ncluster "c1" {\n  name = "One"\n  hostname = "h"\n}\n';
  const srv = await startServer(t, { state });
  const listed = await srv.list();

  const parse = '400 failed to parse request body: ';
  const bodies = [
    ['{', `${parse}unexpected EOF\n`],
    ['not json', null],
    ['{"name":"x",}', null],
    ['[{"name":"x","hostname":"h"}]', `${parse}cannot unmarshal array into value of type ClusterInfo\n`],
    ['{"name":"x","hostname":"h","port":"3306"}', `${parse}cannot unmarshal string into ClusterInfo.port of type int64\n`],
    ['{"name":"x","hostname":"h","port":3306.5}', `${parse}cannot unmarshal number 3306.5 into ClusterInfo.port of type int64\n`],
    ['{"name":["x"],"hostname":"h"}', `${parse}cannot unmarshal array into ClusterInfo.name of type string\n`],
    ['{"name":"x","hostname":"h","monitoring":"yes"}', `${parse}cannot unmarshal string into ClusterInfo.monitoring of type MonitoringInfo\n`],
    ['{"name":"x","hostname":"h","monitoring":{"isLocal":false}}',
      'This cluster is not valid: the monitoring cluster must have a hostname and port if it is not local\n'],
    [JSON.stringify({ name: 'x'.repeat(41), hostname: 'h' }), 'This cluster is not valid: the cluster name cannot be longer than 40 characters\n'],
  ];
  for (const [body, want] of bodies) {
    const r = await srv.create(body);
    assert.equal(r.status, 400, body);
    if (want) assert.equal(r.body, want, body);
    else assert.match(r.body, /^400 failed to parse request body: invalid JSON at offset \d+: .+\n$/, body);
  }

  // A body over the server's limit is refused before any handler runs: one
  // announced as 20 MiB at once, a streamed one once it passes the limit.
  // (The server stops reading after its answer, so each sends no more than
  // it needs.)
  const announced = await raw(srv.port, `POST /api/clusters HTTP/1.1\r\nHost: x\r\nContent-Length: ${20 << 20}\r\n\r\n`);
  assert.match(announced, /^HTTP\/1\.1 413 [^]*\r\n\r\n413 Request Entity Too Large$/);
  const piece = Buffer.alloc(1 << 20, '{');
  const chunked = Buffer.concat([
    Buffer.from('POST /api/clusters HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n'),
    ...Array.from({ length: 10 }, () => Buffer.concat([Buffer.from('100000\r\n'), piece, Buffer.from('\r\n')])),
    Buffer.from(`10000\r\n${'{'.repeat(1 << 16)}\r\n0\r\n\r\n`),
  ]);
  assert.match(await raw(srv.port, chunked), /^HTTP\/1\.1 413 [^]*\r\n\r\n413 Request Entity Too Large$/);

  // Paths that do not decode are refused by the HTTP layer.
  assert.match(await raw(srv.port, 'GET /api/%zz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'), /^HTTP\/1\.1 400 /);
  assert.match(await raw(srv.port, 'DELETE /api/clusters/c%1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'), /^HTTP\/1\.1 400 /);
  assertError(await request(srv.port, 'DELETE', '/api/clusters/n%6Fpe%2Fc1'), 404, '404 not found\n');

  // Ten thousand random paths over a few kept-alive connections.
  const agent = new http.Agent({ keepAlive: true, maxSockets: 8 });
  t.after(() => agent.destroy());
  // Any character but "/" and "." (which could form dot segments), escaped
  // as a browser would: every path decodes, and none names a route.
  const alphabet = [...'abcXYZ019-_~%?#&=+ "<>\\\u00e9\u2028\u{1F600}'];
  const randomPath = () => {
    let p = '/api/x';
    const len = 1 + Math.floor(Math.random() * 40);
    for (let i = 0; i < len; i++) p += encodeURIComponent(alphabet[Math.floor(Math.random() * alphabet.length)]);
    return p;
  };
  const statuses = new Map();
  const worker = async (count) => {
    for (let i = 0; i < count; i++) {
      const r = await request(srv.port, 'GET', randomPath(), { agent });
      statuses.set(r.status, (statuses.get(r.status) || 0) + 1);
      if (r.status === 404) assert.equal(r.body, '404 page not found\n');
    }
  };
  await Promise.all(Array.from({ length: 8 }, () => worker(1250)));
  assert.deepEqual([...statuses], [[404, 10000]]);

  assert.deepEqual(await srv.list(), listed);
  assert.equal(srv.file(), state);
  assertJSON(await request(srv.port, 'GET', '/api/ping'), '{"success":true}\n');
});
