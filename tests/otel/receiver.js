// An OTLP/HTTP logs receiver for tests. Every posted body is decoded with the protobuf definitions
// that @opentelemetry/otlp-transformer ships (generated from opentelemetry-proto) and must survive
// a round trip through them unchanged, under the protobuf JSON mapping: an unknown field, a wrong
// type, an int64 that is not a decimal string or an AnyValue with more or less than one member
// rejects the request (400). Each request is appended to DIR/requests.jsonl as
// {"ok", "error", "method", "path", "headers", "body"}; the listening port goes to DIR/port.
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');

const dir = process.argv[2];
if (!dir) {
  console.error('usage: receiver.js DIR');
  process.exit(2);
}
let root;
try {
  root = require('@opentelemetry/otlp-transformer/build/src/generated/root');
} catch (e) {
  console.error('otlp receiver: @opentelemetry/otlp-transformer missing (run scripts/install-deps): ' + e.message);
  process.exit(3);
}
const Request = root.opentelemetry.proto.collector.logs.v1.ExportLogsServiceRequest;

function same(a, b, where) {
  if (Array.isArray(a) || Array.isArray(b)) {
    if (!Array.isArray(a) || !Array.isArray(b) || a.length !== b.length) return where + ': list differs';
    for (let i = 0; i < a.length; i++) {
      const d = same(a[i], b[i], where + '[' + i + ']');
      if (d) return d;
    }
    return null;
  }
  if (a !== null && typeof a === 'object') {
    if (b === null || typeof b !== 'object') return where + ': object expected';
    const ka = Object.keys(a).sort(), kb = Object.keys(b).sort();
    if (ka.join('\0') !== kb.join('\0')) return where + ': fields ' + ka.join(',') + ' vs decoded ' + kb.join(',');
    for (const k of ka) {
      const d = same(a[k], b[k], where + '.' + k);
      if (d) return d;
    }
    return null;
  }
  return a === b ? null : where + ': ' + JSON.stringify(a) + ' decodes as ' + JSON.stringify(b);
}

// Every AnyValue holds exactly one of its members.
function checkValues(body) {
  for (const rl of body.resourceLogs || []) {
    const lists = [((rl.resource || {}).attributes) || []];
    for (const sl of rl.scopeLogs || []) for (const r of sl.logRecords || []) lists.push(r.attributes || []);
    for (const attrs of lists)
      for (const kv of attrs) {
        const n = Object.keys(kv.value || {}).length;
        if (n !== 1) return 'attribute ' + kv.key + ' has ' + n + ' value members';
      }
  }
  return null;
}

function check(req, text) {
  if (req.method !== 'POST') return 'method ' + req.method;
  if (req.url !== '/v1/logs') return 'path ' + req.url;
  if (req.headers['content-type'] !== 'application/json') return 'content-type ' + req.headers['content-type'];
  let body;
  try {
    body = JSON.parse(text);
  } catch (e) {
    return 'not JSON: ' + e.message;
  }
  let msg;
  try {
    msg = Request.fromObject(body);
  } catch (e) {
    return 'does not decode: ' + e.message;
  }
  const err = Request.verify(msg);
  if (err) return 'invalid: ' + err;
  const back = Request.toObject(msg, {longs: String, enums: Number, bytes: String});
  return same(body, back, 'body') || checkValues(body);
}

const out = path.join(dir, 'requests.jsonl');
const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    const text = Buffer.concat(chunks).toString('utf8');
    const error = check(req, text);
    let body = null;
    try {
      body = JSON.parse(text);
    } catch (e) {
    }
    const line = {ok: !error, error: error || '', method: req.method, path: req.url, headers: req.headers, body};
    fs.appendFileSync(out, JSON.stringify(line) + '\n');
    res.writeHead(error ? 400 : 200, {'Content-Type': 'application/json'});
    res.end(error ? JSON.stringify({error}) : '{}');
  });
});
server.listen(0, '127.0.0.1', () => {
  const tmp = path.join(dir, 'port.tmp');
  fs.writeFileSync(tmp, String(server.address().port));
  fs.renameSync(tmp, path.join(dir, 'port'));
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
