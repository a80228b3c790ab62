// A raw WebSocket client for the proxy tests: it writes frames byte for byte
// as a browser would (or, on purpose, as no browser would), and reads the
// server's frames one at a time. Plus a bridge that carries a local TCP port
// over such a WebSocket, so that ordinary TCP clients reach the proxy.
import net from 'node:net';
import crypto from 'node:crypto';

export const KEY = 'dGhlIHNhbXBsZSBub25jZQ==';
export const UPGRADE_HEADERS =
  'Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n' + `Sec-WebSocket-Key: ${KEY}\r\n`;

// One client frame: b0 holds FIN, RSV and the opcode.
export function frame(b0, payload = Buffer.alloc(0), { masked = true } = {}) {
  payload = Buffer.from(payload);
  const n = payload.length;
  let head;
  if (n < 126) {
    head = Buffer.from([b0, (masked ? 0x80 : 0) | n]);
  } else if (n <= 0xffff) {
    head = Buffer.from([b0, (masked ? 0x80 : 0) | 126, n >> 8, n & 0xff]);
  } else {
    head = Buffer.alloc(10);
    head[0] = b0;
    head[1] = (masked ? 0x80 : 0) | 127;
    head.writeBigUInt64BE(BigInt(n), 2);
  }
  if (!masked) return Buffer.concat([head, payload]);
  const mask = crypto.randomBytes(4);
  const body = Buffer.alloc(n);
  for (let i = 0; i < n; i++) body[i] = payload[i] ^ mask[i & 3];
  return Buffer.concat([head, mask, body]);
}

export const binary = (p) => frame(0x82, p);
export function closeFrame(code) {
  if (code === undefined) return frame(0x88);
  const p = Buffer.alloc(2);
  p.writeUInt16BE(code);
  return frame(0x88, p);
}

// A socket with a byte queue: read exactly n bytes, or the HTTP head, with
// a bounded wait. `closed` resolves when the peer ends the connection.
class Reader {
  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.ended = false;
    this.waiters = [];
    sock.on('data', (d) => {
      this.buf = Buffer.concat([this.buf, d]);
      this.wake();
    });
    this.closed = new Promise((resolve) => {
      const done = () => {
        this.ended = true;
        this.wake();
        resolve();
      };
      sock.on('end', done);
      sock.on('close', done);
    });
    sock.on('error', () => {});
  }
  wake() {
    const w = this.waiters;
    this.waiters = [];
    w.forEach((f) => f());
  }
  async until(pred, ms = 20000) {
    const deadline = Date.now() + ms;
    while (!pred()) {
      if (this.ended) return false;
      const left = deadline - Date.now();
      if (left <= 0) return false;
      await new Promise((resolve) => {
        const t = setTimeout(resolve, left);
        this.waiters.push(() => {
          clearTimeout(t);
          resolve();
        });
      });
    }
    return true;
  }
  async take(n, ms = 20000) {
    if (!(await this.until(() => this.buf.length >= n, ms))) return null;
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }
}

// Opens a raw connection to the server and sends `request` (the whole
// handshake text, or bytes).
export async function rawConnect(port, request) {
  const sock = net.connect(port, '127.0.0.1');
  await new Promise((resolve, reject) => {
    sock.once('connect', resolve);
    sock.once('error', reject);
  });
  sock.setNoDelay(true);
  const r = new Reader(sock);
  if (request) sock.write(request);
  return {
    sock,
    reader: r,
    // The HTTP head and, when it has a Content-Length, the body.
    async reply() {
      if (!(await r.until(() => r.buf.indexOf('\r\n\r\n') >= 0))) return { head: r.buf.toString(), body: null };
      const end = r.buf.indexOf('\r\n\r\n') + 4;
      const head = (await r.take(end)).toString();
      const m = /\r\ncontent-length: (\d+)\r\n/i.exec(head);
      const body = m ? ((await r.take(Number(m[1]))) || Buffer.alloc(0)).toString() : '';
      return { head, body, status: Number(head.split(' ')[1]) };
    },
    // The next server frame, or null when the connection ended first.
    async frame(ms = 20000) {
      const h = await r.take(2, ms);
      if (!h) return null;
      let len = h[1] & 0x7f;
      if (len === 126) len = (await r.take(2)).readUInt16BE(0);
      else if (len === 127) len = Number((await r.take(8)).readBigUInt64BE(0));
      const payload = len ? await r.take(len) : Buffer.alloc(0);
      if (payload === null) return null;
      return { fin: (h[0] & 0x80) !== 0, opcode: h[0] & 0x0f, masked: (h[1] & 0x80) !== 0, payload: Buffer.from(payload) };
    },
    // The next data message (its frames joined), skipping pings.
    async message() {
      const parts = [];
      let opcode = 0;
      for (;;) {
        const f = await this.frame();
        if (!f) return null;
        if (f.opcode === 9 || f.opcode === 10) continue;
        if (parts.length === 0) opcode = f.opcode;
        parts.push(f.payload);
        if (f.fin) return { opcode, data: Buffer.concat(parts), frames: parts.length };
      }
    },
    send(bytes) {
      sock.write(bytes);
    },
    closed: r.closed,
    destroy() {
      sock.destroy();
    },
  };
}

// Opens a WebSocket on the proxy: resolves with the connection once the
// 101 reply has arrived, or throws with the reply.
export async function openProxy(port, query) {
  const c = await rawConnect(port, `GET /proxy?${query} HTTP/1.1\r\nHost: localhost\r\n${UPGRADE_HEADERS}\r\n`);
  const { head } = await c.reply();
  if (!head.startsWith('HTTP/1.1 101 ')) {
    c.destroy();
    throw new Error(`handshake refused: ${head}`);
  }
  return c;
}

// A local TCP port whose connections are each carried over their own
// WebSocket to the proxy (target given by `query`). Returns { port, close }.
export async function bridge(proxyPort, query) {
  const conns = new Set();
  const srv = net.createServer(async (local) => {
    conns.add(local);
    local.on('error', () => {});
    let ws;
    try {
      ws = await openProxy(proxyPort, query);
    } catch {
      local.destroy();
      return;
    }
    conns.add(ws);
    local.on('data', (d) => ws.send(binary(d)));
    // The local client leaving ends the WebSocket in order, as a browser
    // closing its tab would; the server's echo then closes it.
    let closing = false;
    const goodbye = () => {
      if (closing) return;
      closing = true;
      ws.send(closeFrame(1000));
    };
    local.on('end', goodbye);
    local.on('close', goodbye);
    ws.sock.on('close', () => local.destroy());
    for (;;) {
      const m = await ws.message();
      if (!m) break;
      local.write(m.data);
    }
    local.end();
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  return {
    port: srv.address().port,
    close() {
      for (const c of conns) c.destroy();
      return new Promise((resolve) => srv.close(resolve));
    },
  };
}
