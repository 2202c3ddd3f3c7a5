// Measures how the order of didOpen and definition requests changes the
// language server's work, without the program in between: it opens every
// .ts/.js file of a project and asks documentSymbol, then a definition at the
// end of each whole-word occurrence of the given names (10 in flight, five
// files at a time, as the program's workers do), and prints the CPU time of
// the server's process tree.
//
//   node bench/open_order_probe.mjs SERVER ROOT MODE OPTIONS NAMES
//
//   SERVER   typescript-language-server (node_modules/.bin/...)
//   ROOT     the project folder
//   MODE     interleave: each file is opened just before it is asked about;
//            openfirst: every file is opened before the first request
//   OPTIONS  the initialization options, a JSON object
//   NAMES    comma-separated names
import { spawn, execSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
const [,, serverPath, root, mode, optsJson, namesCsv] = process.argv;
const names = namesCsv.split(',');
const server = spawn(serverPath, ['--stdio']);
let buf = Buffer.alloc(0); const waiters = new Map(); let id = 0; const notes = {};
server.stdout.on('data', d => { buf = Buffer.concat([buf, d]);
  for (;;) { const h = buf.indexOf('\r\n\r\n'); if (h < 0) return;
    const len = +/Content-Length: (\d+)/i.exec(buf.slice(0, h).toString())[1];
    if (buf.length < h + 4 + len) return; const msg = JSON.parse(buf.slice(h + 4, h + 4 + len)); buf = buf.slice(h + 4 + len);
    if (msg.method && msg.id !== undefined) send({ jsonrpc: '2.0', id: msg.id, result: null });
    else if (msg.method) notes[msg.method] = (notes[msg.method] || 0) + 1;
    else if (waiters.has(msg.id)) { waiters.get(msg.id)(msg); waiters.delete(msg.id); } } });
function send(m) { const s = JSON.stringify(m); server.stdin.write(`Content-Length: ${Buffer.byteLength(s)}\r\n\r\n${s}`); }
function call(method, params) { const i = ++id; send({ jsonrpc: '2.0', id: i, method, params }); return new Promise(r => waiters.set(i, r)); }
function notify(method, params) { send({ jsonrpc: '2.0', method, params }); }
function treeCpu(pid) { let total = 0; const kids = execSync(`pgrep -P ${pid} || true`).toString().split(/\s+/).filter(Boolean);
  try { const st = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' '); total += (+st[11] + +st[12] + +st[13] + +st[14]) / 100; } catch {}
  for (const k of kids) total += treeCpu(+k); return total; }
const uri = p => 'file://' + p;
const files = execSync(`find ${root} -name '*.ts' -o -name '*.js' | grep -v node_modules | sort`).toString().trim().split('\n').filter(f => !f.endsWith('.d.ts'));
const t0 = Date.now();
await call('initialize', { processId: process.pid, rootUri: uri(root), workspaceFolders: [{ uri: uri(root), name: 'p' }],
  capabilities: { workspace: { workspaceFolders: true }, textDocument: { definition: { linkSupport: true }, documentSymbol: { hierarchicalDocumentSymbolSupport: true } } },
  initializationOptions: JSON.parse(optsJson) });
notify('initialized', {});
const texts = new Map(files.map(f => [f, fs.readFileSync(f, 'utf8')]));
const open = f => notify('textDocument/didOpen', { textDocument: { uri: uri(f), languageId: f.endsWith('.js') ? 'javascript' : 'typescript', version: 0, text: texts.get(f) } });
const re = new RegExp(`\\b(${names.join('|')})\\b`, 'g');
let defs = 0;
async function ask(f) { await call('textDocument/documentSymbol', { textDocument: { uri: uri(f) } });
  const lines = texts.get(f).split('\n'); const reqs = [];
  lines.forEach((l, n) => { for (const m of l.matchAll(re)) reqs.push({ textDocument: { uri: uri(f) }, position: { line: n, character: m.index + m[0].length } }); });
  for (let i = 0; i < reqs.length; i += 10) { defs += reqs.slice(i, i + 10).length; await Promise.all(reqs.slice(i, i + 10).map(p => call('textDocument/definition', p))); } }
if (mode === 'openfirst') { for (const f of files) open(f); }
// five files at a time, as the program's workers do
for (let i = 0; i < files.length; i += 5) { const batch = files.slice(i, i + 5);
  await Promise.all(batch.map(async f => { if (mode !== 'openfirst') open(f); await ask(f); })); }
const cpu = treeCpu(server.pid);
console.log(JSON.stringify({ mode, opts: optsJson, files: files.length, defs, wall_s: (Date.now() - t0) / 1000, tree_cpu_s: cpu, notes, load: fs.readFileSync('/proc/loadavg', 'utf8').trim() }));
server.kill('SIGKILL'); process.exit(0);
