// A scripted stand-in for an AI endpoint, for the provider tests. Built on node:http
// and node:https only; listens on 127.0.0.1, port 0, and prints its ports as one JSON
// line ({"http": N, "https": M}) on standard output.
//
//   node fake_provider.mjs [--cert FILE --key FILE]
//
// Control requests (never recorded):
//   POST /__script   {"path": "/v1/chat/completions", "replies": [REPLY, ...]}
//                    queues replies for a path; each request takes the next one and the
//                    last one keeps answering.
//   GET  /__requests every other request so far:
//                    [{method, path, headers, body, remotePort, tls}]
//   POST /__reset    forgets scripts and requests
//   GET  /__concurrency  {"now": N, "max": M}: requests being answered now, and the
//                    most at once since the last reset
//
// REPLY: {"status": 200, "headers": {"Name": "value" | ["v1", "v2"]},
//         "chunks": [{"data": "text" | "base64": "...", "delayMs": 0, "repeat": 1}],
//         "end": "finish" | "close" | "reset" | "hang"}
// Chunks are written one by one (each "repeat" times, waiting "delayMs" before each),
// then the reply finishes, the connection is closed or reset mid-body, or it hangs.
// A REPLY with "when": "text" is only taken by a request whose body contains the text
// (the first such reply in the queue; replies without "when" match any request, and
// the last of those keeps answering), so that requests sent in parallel get their own
// answers.
// REPLY {"raw": "base64"} writes exactly those bytes to the connection and closes it,
// for replies whose every byte matters (the size of the head).
import http from 'node:http';
import https from 'node:https';
import fs from 'node:fs';

const scripts = new Map();
let requests = [];
let inFlight = 0;
let maxInFlight = 0;

function argValue(name) {
  const i = process.argv.indexOf(name);
  return i >= 0 ? process.argv[i + 1] : undefined;
}

function readBody(req) {
  return new Promise((resolve) => {
    const parts = [];
    req.on('data', (c) => parts.push(c));
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', () => resolve(Buffer.concat(parts)));
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function chunkBytes(chunk) {
  if (chunk.base64 !== undefined) return Buffer.from(chunk.base64, 'base64');
  return Buffer.from(chunk.data ?? '', 'utf8');
}

// Resolves once the socket accepted the bytes, or the client went away.
function write(res, bytes) {
  return new Promise((resolve) => {
    if (res.destroyed || res.socket === null) return resolve(false);
    if (res.write(bytes)) return resolve(true);
    const done = (ok) => {
      res.off('drain', onDrain);
      res.off('close', onClose);
      resolve(ok);
    };
    const onDrain = () => done(true);
    const onClose = () => done(false);
    res.on('drain', onDrain);
    res.on('close', onClose);
  });
}

async function play(reply, res) {
  if (reply.raw !== undefined) {
    res.socket.end(Buffer.from(reply.raw, 'base64'));
    return;
  }
  const headers = reply.headers ?? {};
  res.writeHead(reply.status ?? 200, headers);
  res.flushHeaders();
  for (const chunk of reply.chunks ?? []) {
    const bytes = chunkBytes(chunk);
    for (let i = 0; i < (chunk.repeat ?? 1); i++) {
      if (chunk.delayMs) await sleep(chunk.delayMs);
      if (!(await write(res, bytes))) return;
    }
  }
  switch (reply.end ?? 'finish') {
    case 'close':
      res.socket?.destroy();
      return;
    case 'reset':
      res.socket?.resetAndDestroy();
      return;
    case 'hang':
      return;
    default:
      res.end();
  }
}

async function handle(req, res) {
  const body = await readBody(req);
  const url = new URL(req.url, 'http://fake');
  if (url.pathname === '/__script' && req.method === 'POST') {
    const script = JSON.parse(body.toString('utf8'));
    scripts.set(script.path, [...script.replies]);
    res.writeHead(204).end();
    return;
  }
  if (url.pathname === '/__requests') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(requests));
    return;
  }
  if (url.pathname === '/__concurrency') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify({ now: inFlight, max: maxInFlight }));
    return;
  }
  if (url.pathname === '/__reset' && req.method === 'POST') {
    scripts.clear();
    requests = [];
    maxInFlight = inFlight;
    res.writeHead(204).end();
    return;
  }
  requests.push({
    method: req.method,
    path: req.url,
    headers: req.headers,
    body: body.toString('utf8'),
    remotePort: req.socket.remotePort,
    tls: req.socket.encrypted === true,
  });
  const queue = scripts.get(url.pathname);
  if (!queue || queue.length === 0) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":{"message":"no script for this path"}}');
    return;
  }
  const text = body.toString('utf8');
  const at = queue.findIndex((r) => r.when === undefined || text.includes(r.when));
  if (at < 0) {
    res.writeHead(404, { 'Content-Type': 'application/json' });
    res.end('{"error":{"message":"no scripted reply matches this request"}}');
    return;
  }
  // The last reply without "when" stays as the answer to everything else.
  const reply = queue[at];
  const fallback = reply.when === undefined && !queue.slice(at + 1).some((r) => r.when === undefined);
  if (queue.length > 1 && !fallback) queue.splice(at, 1);
  inFlight++;
  maxInFlight = Math.max(maxInFlight, inFlight);
  let counted = true;
  const uncount = () => {
    if (counted) inFlight--;
    counted = false;
  };
  res.on('close', uncount);
  res.on('finish', uncount);
  await play(reply, res);
}

function serve(server) {
  server.on('request', (req, res) => {
    handle(req, res).catch((err) => {
      process.stderr.write(`fake provider: ${err.stack}\n`);
      res.destroy();
    });
  });
  // Keep-alive connections must not outlive a test by much.
  server.keepAliveTimeout = 2000;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

const ports = { http: await serve(http.createServer()) };
const cert = argValue('--cert');
const key = argValue('--key');
if (cert && key) {
  ports.https = await serve(https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(key) }));
}
process.stdout.write(JSON.stringify(ports) + '\n');
// End with the test that started us: it closes our standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
