// Shared helpers for the end-to-end tests: a private copy of the real binary
// in a temporary folder (which is then its root path), and runners with
// bounded time.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const BIN = process.env.PAVLET_BIN;
if (!BIN) throw new Error('PAVLET_BIN must name the zorbel-pavlet binary');

// Once a "Listening on HOST:PORT" line is in `stderr`, waits (bounded) until
// that port accepts a connection or the program has exited.
async function waitAccepting(stderr, exited) {
  const m = [...stderr.matchAll(/Listening on (.*):(\d+)\n/g)].pop();
  if (!m) return;
  const host = m[1] === '' || m[1] === '0.0.0.0' || m[1] === '::' ? '127.0.0.1' : m[1];
  let gone = false;
  exited.then(() => (gone = true));
  for (let i = 0; i < 500 && !gone; i++) {
    const ok = await new Promise((resolve) => {
      const s = net.connect({ host, port: Number(m[2]) });
      s.once('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A temporary folder holding a copy of the binary. A symbolic link would not
// do: the program resolves links to find its root.
export function sandbox() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pavlet-e2e-'));
  const bin = path.join(dir, 'zorbel-pavlet');
  try {
    fs.linkSync(BIN, bin);
  } catch {
    fs.copyFileSync(BIN, bin);
    fs.chmodSync(bin, 0o755);
  }
  return {
    dir,
    bin,
    file(name, text, mode) {
      const p = path.join(dir, name);
      fs.mkdirSync(path.dirname(p), { recursive: true });
      fs.writeFileSync(p, text);
      if (mode !== undefined) fs.chmodSync(p, mode);
      return p;
    },
    read(name) {
      return fs.readFileSync(path.join(dir, name), 'utf8');
    },
    run(args, opts = {}) {
      const env = { ...process.env, ...(opts.env || {}) };
      if (!opts.keepConfigEnv && !(opts.env && 'ZORBEL_PAVLET_CONFIG' in opts.env)) delete env.ZORBEL_PAVLET_CONFIG;
      const r = spawnSync(bin, args, { cwd: opts.cwd || dir, env, encoding: 'utf8', timeout: 20000 });
      return { code: r.status, stdout: r.stdout, stderr: r.stderr, signal: r.signal };
    },
    // Starts the program and resolves once a line of stderr matches `until`.
    start(args, until, opts = {}) {
      const env = { ...process.env, ...(opts.env || {}) };
      delete env.ZORBEL_PAVLET_CONFIG;
      const child = spawn(bin, args, { cwd: opts.cwd || dir, env });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => (stdout += d));
      // 'close' comes after the output streams have ended, so everything the
      // program wrote before exiting is in stdout/stderr by then.
      const exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
      const ready = new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`timed out waiting for ${until}; stderr:\n${stderr}`)), 15000);
        let matched = false;
        child.stderr.on('data', (d) => {
          stderr += d;
          if (!matched && until.test(stderr)) {
            matched = true;
            clearTimeout(timer);
            // "Listening on" is logged just before the socket opens: wait
            // until it takes connections (or the program gives up).
            waitAccepting(stderr, exited).then(resolve);
          }
        });
        exited.then(() => {
          clearTimeout(timer);
          if (until.test(stderr)) resolve();
          else reject(new Error(`exited before ${until}; stderr:\n${stderr}`));
        });
      });
      return {
        child,
        ready,
        exited,
        get stdout() {
          return stdout;
        },
        get stderr() {
          return stderr;
        },
      };
    },
    cleanup() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A log line: "YYYY/MM/DD HH:MM:SS file.cpp:LINE message".
// A TCP port on the loopback address that nothing listens on at the moment.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// One HTTP/1.1 request on a connection of its own; resolves with the status,
// the headers and the whole body.
export function request(port, method, path, headers = {}, timeout = 20000) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path, headers, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.setTimeout(timeout, () => req.destroy(new Error(`timeout: ${method} ${path}`)));
    req.on('error', reject);
    req.end();
  });
}

export const LOG_LINE = /^(Debug |Silly )?\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} [\w.-]+\.(cpp|h):\d+ /;

export function logMessages(stderr) {
  return stderr
    .split('\n')
    .filter((l) => LOG_LINE.test(l))
    .map((l) => l.replace(LOG_LINE, ''));
}

export { spawnSync };
