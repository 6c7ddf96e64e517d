// Compares our byte-pair encoder (bench/tokenizer_bench.cpp) with npm's `tiktoken` (wasm) and
// `js-tiktoken` on the same corpus: the token ids of ours and tiktoken must agree exactly on every
// document, and the speed per kind of text and the load time in a fresh process are printed.
//
//   node bench/tokenizer_compare.mjs [--bench <path to tokenizer_bench>] [--mb <corpus size>]
//                                    [--keep <dir>] [--load-runs <n>] [--runs <passes>]
//                                    [--fresh-docs <n>]
//
// The corpus (about 10 MB by default) is built here from files on this machine: C and C++
// headers under /usr/include, Python modules under /usr/lib/python3*, texts under /usr/share/doc
// (plain and gzipped), generated text in the major non-Latin scripts, and edge cases (a sweep
// over the first four Unicode planes, long runs). It is rebuilt on every run in a temporary
// folder and never committed. Every file is a document encoded on its own by all three encoders.

import { spawnSync } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, "..");
const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};
const benchPath = opt("--bench", path.join(root, "build", "release", "tokenizer_bench"));
const targetBytes = Math.round(Number(opt("--mb", "10")) * 1024 * 1024);
const keepDir = opt("--keep", null);
const modules = path.join(root, ".deps", "npm", "node_modules");
const require = createRequire(path.join(modules, "noop.js"));

// ---- corpus -------------------------------------------------------------------------------

const decoder = new TextDecoder("utf-8", { fatal: true });
function asText(buf) {
  try {
    return decoder.decode(buf);
  } catch {
    return null;  // not UTF-8: left out, all encoders see the same documents
  }
}

function walk(dir, accept, out, limit) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return;
  }
  entries.sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  for (const e of entries) {
    if (out.length >= limit) return;
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p, accept, out, limit);
    else if (e.isFile() && accept(p)) out.push(p);
  }
}

// A small deterministic generator so every run builds the same corpus.
let seed = 0x2545f491;
function rand() {
  seed ^= seed << 13;
  seed >>>= 0;
  seed ^= seed >>> 17;
  seed ^= seed << 5;
  seed >>>= 0;
  return seed / 0x100000000;
}
const pick = (arr) => arr[Math.floor(rand() * arr.length)];

function randomWord(ranges, minLen, maxLen) {
  const len = minLen + Math.floor(rand() * (maxLen - minLen + 1));
  let s = "";
  for (let i = 0; i < len; i++) {
    const [lo, hi] = pick(ranges);
    s += String.fromCodePoint(lo + Math.floor(rand() * (hi - lo + 1)));
  }
  return s;
}

// Generated text: per script, a vocabulary of invented words drawn with a Zipf-like skew (a few
// words recur, most are rare, as in real text), mixed with fresh words, spacing and punctuation.
const SCRIPTS = [
  { name: "han", ranges: [[0x4e00, 0x9fa5]], sep: "", punct: ["。", "、", "！", "？", "「", "」", "，"] },
  { name: "kana", ranges: [[0x3041, 0x3093], [0x30a1, 0x30f3], [0x4e00, 0x9fa5]], sep: "", punct: ["。", "、"] },
  { name: "hangul", ranges: [[0xac00, 0xd7a3]], sep: " ", punct: [".", ","] },
  { name: "cyrillic", ranges: [[0x0430, 0x044f], [0x0410, 0x042f]], sep: " ", punct: [".", ",", "—", "«", "»"] },
  { name: "greek", ranges: [[0x03b1, 0x03c9], [0x03ac, 0x03af]], sep: " ", punct: [".", ";", "·"] },
  { name: "arabic", ranges: [[0x0627, 0x064a], [0x064b, 0x0652]], sep: " ", punct: ["،", ".", "؟"] },
  { name: "persian", ranges: [[0x0627, 0x063a], [0x0641, 0x0648], [0x067e, 0x067e], [0x0686, 0x0686], [0x06a9, 0x06af], [0x06cc, 0x06cc]], sep: " ", punct: ["،", "."] },
  { name: "hebrew", ranges: [[0x05d0, 0x05ea], [0x05b0, 0x05bc]], sep: " ", punct: [".", ","] },
  { name: "devanagari", ranges: [[0x0905, 0x0939], [0x093e, 0x094d]], sep: " ", punct: ["।", ","] },
  { name: "bengali", ranges: [[0x0985, 0x09b9], [0x09be, 0x09cc]], sep: " ", punct: ["।"] },
  { name: "gurmukhi", ranges: [[0x0a05, 0x0a39], [0x0a3e, 0x0a4c]], sep: " ", punct: ["।"] },
  { name: "gujarati", ranges: [[0x0a85, 0x0ab9], [0x0abe, 0x0acc]], sep: " ", punct: ["."] },
  { name: "tamil", ranges: [[0x0b85, 0x0bb9], [0x0bbe, 0x0bcd]], sep: " ", punct: ["."] },
  { name: "telugu", ranges: [[0x0c05, 0x0c39], [0x0c3e, 0x0c4d]], sep: " ", punct: ["."] },
  { name: "kannada", ranges: [[0x0c85, 0x0cb9], [0x0cbe, 0x0ccd]], sep: " ", punct: ["."] },
  { name: "malayalam", ranges: [[0x0d05, 0x0d39], [0x0d3e, 0x0d4d]], sep: " ", punct: ["."] },
  { name: "sinhala", ranges: [[0x0d85, 0x0dc6], [0x0dcf, 0x0ddf]], sep: " ", punct: ["."] },
  { name: "thai", ranges: [[0x0e01, 0x0e2e], [0x0e31, 0x0e3a]], sep: "", punct: [" "] },
  { name: "lao", ranges: [[0x0e81, 0x0eae], [0x0eb0, 0x0ebc]], sep: "", punct: [" "] },
  { name: "khmer", ranges: [[0x1780, 0x17b3], [0x17b6, 0x17c5]], sep: "", punct: ["។", " "] },
  { name: "myanmar", ranges: [[0x1000, 0x102a], [0x102b, 0x103e]], sep: "", punct: ["။", " "] },
  { name: "tibetan", ranges: [[0x0f40, 0x0f6c], [0x0f71, 0x0f7d]], sep: "་", punct: ["།"] },
  { name: "georgian", ranges: [[0x10d0, 0x10fa]], sep: " ", punct: [".", ","] },
  { name: "armenian", ranges: [[0x0561, 0x0586]], sep: " ", punct: ["։", ","] },
  { name: "ethiopic", ranges: [[0x1200, 0x135a]], sep: " ", punct: ["።", "፣"] },
  { name: "odia", ranges: [[0x0b05, 0x0b39], [0x0b3e, 0x0b4d]], sep: " ", punct: ["।"] },
  { name: "thaana", ranges: [[0x0780, 0x07a5], [0x07a6, 0x07b0]], sep: " ", punct: ["،", "."] },
  { name: "syriac", ranges: [[0x0710, 0x072f], [0x0730, 0x074a]], sep: " ", punct: ["܀", "."] },
  { name: "mongolian", ranges: [[0x1820, 0x1878], [0x180b, 0x180e]], sep: " ", punct: ["᠃", "᠂"] },
  { name: "canadian-syllabics", ranges: [[0x1401, 0x166c], [0x166f, 0x167f]], sep: " ", punct: ["᙮"] },
  { name: "cherokee", ranges: [[0x13a0, 0x13f5], [0xab70, 0xabbf]], sep: " ", punct: [".", ","] },
  { name: "yi", ranges: [[0xa000, 0xa48c]], sep: "", punct: ["꓿", " "] },
  { name: "tifinagh", ranges: [[0x2d30, 0x2d67]], sep: " ", punct: [".", ","] },
  { name: "nko", ranges: [[0x07ca, 0x07ea], [0x07eb, 0x07f3]], sep: " ", punct: ["߸", "߹"] },
  { name: "javanese", ranges: [[0xa984, 0xa9b2], [0xa9b3, 0xa9c0]], sep: "", punct: ["꧈", "꧉", " "] },
  { name: "bopomofo", ranges: [[0x3105, 0x312f], [0x02ca, 0x02cb]], sep: " ", punct: ["，", "。"] },
  { name: "vietnamese", ranges: [[0x0061, 0x007a], [0x1ea0, 0x1ef9], [0x00e0, 0x00fd]], sep: " ", punct: [".", ","] },
  { name: "emoji", ranges: [[0x1f600, 0x1f64f], [0x1f300, 0x1f5ff]], sep: " ", punct: ["!", "?", "\u200d"] },
  { name: "latin-accents", ranges: [[0x00e0, 0x00ff], [0x0061, 0x007a], [0x0300, 0x036f]], sep: " ", punct: [".", ","] },
  { name: "digits-mixed", ranges: [[0x0030, 0x0039], [0x0660, 0x0669], [0x0966, 0x096f], [0xff10, 0xff19]], sep: " ", punct: [".", "/"] },
];

function multilingualDocs(bytesWanted) {
  const vocab = new Map();
  const wordOf = (sc) => {
    if (!vocab.has(sc.name)) {
      const words = [];
      for (let i = 0; i < 3000; i++) words.push(randomWord(sc.ranges, 1, 6));
      vocab.set(sc.name, words);
    }
    const words = vocab.get(sc.name);
    if (rand() < 0.15) return randomWord(sc.ranges, 1, 7);
    return words[Math.floor(Math.pow(words.length, rand())) - 1];
  };
  const docs = [];
  let total = 0;
  let turn = 0;
  while (total < bytesWanted) {
    const sc = SCRIPTS[turn++ % SCRIPTS.length];  // every script in turn, so each is present
    let doc = "";
    const paragraphs = 3 + Math.floor(rand() * 8);
    for (let p = 0; p < paragraphs; p++) {
      const words = 20 + Math.floor(rand() * 80);
      for (let w = 0; w < words; w++) {
        doc += wordOf(sc);
        if (rand() < 0.1) doc += pick(sc.punct);
        doc += rand() < 0.05 ? pick(["  ", "\t", " \u00a0", "\u3000"]) : sc.sep || (rand() < 0.2 ? " " : "");
      }
      doc += pick(["\n\n", "\n", "\r\n", "\n \n", "\n\n\n"]);
    }
    docs.push({ kind: "multilingual", name: `generated:${sc.name}`, text: doc });
    total += Buffer.byteLength(doc);
  }
  return docs;
}

// Texts at the edges of the split pattern and the merge: every code point of the first four
// planes once followed by "'s" (a contraction joins the piece only after a letter or mark, so a
// difference between the Unicode tables behind the split patterns shows), and long runs (kept to
// a few kilobytes: the reference encoders' merge is quadratic in the length of a piece).
function edgeDocs() {
  const docs = [];
  for (let block = 0; block < 0x34000; block += 0x1000) {
    let doc = "";
    for (let cp = block; cp < block + 0x1000; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      doc += String.fromCodePoint(cp) + "'s ";
    }
    docs.push({ kind: "edge cases", name: `generated:unicode-sweep-${block.toString(16)}`, text: doc });
  }
  const runs = [
    ["spaces", " ".repeat(4000) + "x" + "\t \n".repeat(1000)],
    ["digits", "1234567890".repeat(3000)],
    ["one long word", "abcdefghijklmnopqrstuvwxyz".repeat(200)],
    ["one long han run", "的一是不了人我在有他这为之大来以个中上们".repeat(100)],
    ["one long thai run", "สวัสดีครับยินดีต้อนรับ".repeat(150)],
    ["punctuation", "=-*#<>!?.,;:".repeat(400)],
    ["crlf lines", "a\r\n\r\n b\r\n".repeat(5000)],
    ["base64", Buffer.from(Array.from({ length: 3000 }, () => Math.floor(rand() * 256))).toString("base64")],
    ["contractions", "I'M HERE, they're sure we'll SEE'S it'd 's 't ".repeat(1500)],
    ["combining marks", "e\u0301\u0302\u0303a\u0308 \u0301\u0301x ".repeat(4000)],
    ["emoji sequences", "👩‍👩‍👧 👍🏽 🏳️‍🌈 🇩🇪 ".repeat(2000)],
  ];
  for (const [name, text] of runs) docs.push({ kind: "edge cases", name: `generated:${name}`, text });
  return docs;
}

function buildCorpus() {
  const docs = [];
  let total = 0;
  const addFiles = (kind, files, share, transform = (b) => b) => {
    const budget = total + targetBytes * share;
    for (const p of files) {
      if (total >= budget) break;
      let buf = transform(fs.readFileSync(p), p);
      if (buf === null || buf.length > 400000) continue;
      const text = asText(buf);
      if (text === null || text.length === 0 || total + buf.length > budget) continue;
      docs.push({ kind, name: p, text });
      total += buf.length;
    }
  };

  const cFiles = [];
  walk("/usr/include", (p) => /\.(h|hpp|hh|hxx|ipp|tcc|inl)$/.test(p) || !path.extname(p), cFiles, 20000);
  addFiles("C/C++ source", cFiles, 0.3);

  const pyFiles = [];
  for (const d of ["/usr/lib/python3/dist-packages", ...fs.readdirSync("/usr/lib").filter((n) => /^python3\.\d+$/.test(n)).map((n) => `/usr/lib/${n}`)])
    walk(d, (p) => p.endsWith(".py"), pyFiles, 20000);
  addFiles("Python source", pyFiles, 0.15);

  const texts = [];
  walk("/usr/share/doc", (p) => /(\.gz|\.txt|\.md|README[^/]*|copyright|NEWS[^/]*)$/.test(p), texts, 20000);
  addFiles("prose", texts, 0.25, (buf, p) => {
    if (!p.endsWith(".gz")) return buf;
    try {
      return zlib.gunzipSync(buf);
    } catch {
      return null;
    }
  });

  for (const d of edgeDocs()) {
    docs.push(d);
    total += Buffer.byteLength(d.text);
  }
  for (const d of multilingualDocs(Math.max(targetBytes - total, targetBytes * 0.2))) docs.push(d);
  return docs;
}

// ---- run ----------------------------------------------------------------------------------

const docs = buildCorpus();
const dir = keepDir ?? fs.mkdtempSync(path.join(os.tmpdir(), "tokenizer-corpus-"));
fs.mkdirSync(dir, { recursive: true });
const corpusFile = path.join(dir, "corpus.txt");
const indexFile = path.join(dir, "corpus.index");
const buffers = docs.map((d) => Buffer.from(d.text, "utf8"));
fs.writeFileSync(corpusFile, Buffer.concat(buffers));
fs.writeFileSync(indexFile, buffers.map((b) => b.length).join("\n") + "\n");
fs.writeFileSync(path.join(dir, "corpus.kinds"), docs.map((d) => d.kind).join("\n") + "\n");
const MB = 1024 * 1024;
const corpusBytes = buffers.reduce((n, b) => n + b.length, 0);
const kinds = [...new Set(docs.map((d) => d.kind))];
const bytesOf = (kind) => docs.reduce((n, d, i) => n + (d.kind === kind ? buffers[i].length : 0), 0);
console.log(`corpus: ${docs.length} documents, ${(corpusBytes / MB).toFixed(2)} MB (${dir})`);
console.log("  " + kinds.map((k) => `${k} ${(bytesOf(k) / MB).toFixed(2)} MB`).join(", "));
console.log(`  scripts: ${SCRIPTS.map((s) => s.name).join(" ")}`);

// FNV-1a over the ids' little-endian bytes, as tokenizer_bench computes it.
function idsHash(ids) {
  let h = 0x811c9dc5;
  for (let i = 0; i < ids.length; i++) {
    const id = ids[i];
    for (let k = 0; k < 4; k++) {
      h ^= (id >>> (8 * k)) & 0xff;
      h = Math.imul(h, 16777619) >>> 0;
    }
  }
  return h >>> 0;
}

// Encodes every document on its own; CPU time per document (steadier than wall time on a busy
// machine), token count and ids hash.
function runJs(encode) {
  encode(docs[0].text);  // warm-up
  const out = { counts: [], hashes: [], cpuNs: [] };
  for (const d of docs) {
    const c0 = process.cpuUsage();
    const ids = encode(d.text);
    const c = process.cpuUsage(c0);
    out.cpuNs.push((c.user + c.system) * 1000);
    out.counts.push(ids.length);
    out.hashes.push(idsHash(ids));
  }
  return out;
}

if (!fs.existsSync(benchPath)) {
  console.error(`tokenizer_bench not found at ${benchPath}; build it (Release) and pass --bench <path>`);
  process.exit(2);
}
// Our first load in a folder without a cache builds it (done here, so that the copied JSON's
// times lie well in the past when the fresh-process loads are measured below).
const coldDir = fs.mkdtempSync(path.join(os.tmpdir(), "tokenizer-cold-"));
const coldRanks = path.join(coldDir, "o200k_base.json");
fs.copyFileSync(path.join(modules, "tiktoken", "encoders", "o200k_base.json"), coldRanks);
const cold = JSON.parse(spawnSync(benchPath, ["--ranks", coldRanks, "--load-only"], { encoding: "utf8" }).stdout);

function runOurs() {
  const ours = spawnSync(benchPath, ["--index", indexFile, "--per-doc", corpusFile], { encoding: "utf8", maxBuffer: 1 << 28 });
  if (ours.status !== 0) {
    console.error(ours.stderr);
    process.exit(2);
  }
  const raw = JSON.parse(ours.stdout);
  return { counts: raw.per_doc, hashes: raw.per_doc_hash, cpuNs: raw.per_doc_cpu_ns };
}

// Ours and tiktoken take turns for --runs passes, and each document keeps its fastest time: on a
// shared machine a burst of load then slows both alike instead of one of them.
const passes = Math.max(1, Number(opt("--runs", "3")));
function fastest(into, r) {
  if (!into) return r;
  if (r.hashes.some((h, i) => h !== into.hashes[i])) {
    console.error("an encoder gave different ids for the same document in two passes");
    process.exit(1);
  }
  into.cpuNs = into.cpuNs.map((ns, i) => Math.min(ns, r.cpuNs[i]));
  return into;
}
const tiktoken = require("tiktoken");
const ttEnc = tiktoken.encoding_for_model("gpt-4o-mini");
let oursResult = null, ttResult = null;
for (let pass = 0; pass < passes; pass++) {
  oursResult = fastest(oursResult, runOurs());
  ttResult = fastest(ttResult, runJs((t) => ttEnc.encode_ordinary(t)));
}
ttEnc.free();

const jsTiktoken = require("js-tiktoken");
const jsEnc = jsTiktoken.encodingForModel("gpt-4o-mini");
const jsResult = runJs((t) => jsEnc.encode(t, [], []));

// Speed per category.
const f = (x, w, d = 1) => x.toFixed(d).padStart(w);
const mbps = (r, kind) => {
  let ns = 0;
  docs.forEach((d, i) => {
    if (kind === null || d.kind === kind) ns += r.cpuNs[i];
  });
  return (kind === null ? corpusBytes : bytesOf(kind)) / MB / (ns / 1e9);
};
console.log(`\nencoding speed, MB/s of CPU time (each document encoded on its own; fastest of ${passes} passes for ours and tiktoken, one for js-tiktoken)`);
console.log("category             MB     ours  tiktoken  js-tiktoken  ours/tiktoken  ours/js-tiktoken");
for (const kind of [...kinds, null]) {
  const o = mbps(oursResult, kind), t = mbps(ttResult, kind), j = mbps(jsResult, kind);
  const mb = (kind === null ? corpusBytes : bytesOf(kind)) / MB;
  console.log(`${(kind ?? "all").padEnd(16)} ${f(mb, 6, 2)} ${f(o, 8)} ${f(t, 9)} ${f(j, 12)} ${f(o / t, 13, 2)}x ${f(o / j, 16, 2)}x`);
}

// Load time in a fresh process: what every program that counts tokens pays at start.
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const freshRuns = Number(opt("--load-runs", "7"));
function freshLoads(cmd, argv) {
  const wall = [], cpu = [];
  for (let i = 0; i < freshRuns; i++) {
    const r = spawnSync(cmd, argv, { encoding: "utf8" });
    if (r.status !== 0) throw new Error(`${cmd} failed: ${r.stderr}`);
    const j = JSON.parse(r.stdout.trim().split("\n").pop());
    wall.push(j.load_ms);
    cpu.push(j.load_cpu_ms);
  }
  return [median(wall), median(cpu), Math.min(...wall)];
}
const jsLoad = (expr) =>
  `const c0 = process.cpuUsage(); const t0 = process.hrtime.bigint();` +
  `const m = require(process.argv[1]); const e = ${expr};` +
  `const w = Number(process.hrtime.bigint() - t0) / 1e6; const c = process.cpuUsage(c0);` +
  `console.log(JSON.stringify({ load_ms: w, load_cpu_ms: (c.user + c.system) / 1000 }));`;
// The first load after the copy (made before the encoding runs) built the cache; the next one
// finds the JSON's times settled and records its identity in the cache; every later one maps the
// cache without reading the JSON, as a program does once the table is installed.
const settle = JSON.parse(spawnSync(benchPath, ["--ranks", coldRanks, "--load-only"], { encoding: "utf8" }).stdout);
const oursLoad = freshLoads(benchPath, ["--ranks", coldRanks, "--load-only"]);
fs.rmSync(coldDir, { recursive: true, force: true });
const ttLoad = freshLoads(process.execPath, ["-e", jsLoad(`m.encoding_for_model("gpt-4o-mini")`), path.join(modules, "tiktoken")]);
const jsLoadT = freshLoads(process.execPath, ["-e", jsLoad(`m.encodingForModel("gpt-4o-mini")`), path.join(modules, "js-tiktoken")]);
console.log(`\nload time in a fresh process, median of ${freshRuns} (ms wall / ms CPU, fastest wall)`);
console.log(`ours (C++)       ${f(oursLoad[0], 8, 2)} / ${f(oursLoad[1], 8, 2)}   fastest ${f(oursLoad[2], 7, 2)}` +
            `   (first load, building the cache: ${cold.load_ms.toFixed(1)} / ${cold.load_cpu_ms.toFixed(1)};` +
            ` recording the JSON's identity: ${settle.load_ms.toFixed(1)} / ${settle.load_cpu_ms.toFixed(1)})`);
console.log(`tiktoken (wasm)  ${f(ttLoad[0], 8, 2)} / ${f(ttLoad[1], 8, 2)}   fastest ${f(ttLoad[2], 7, 2)}`);
console.log(`js-tiktoken      ${f(jsLoadT[0], 8, 2)} / ${f(jsLoadT[1], 8, 2)}   fastest ${f(jsLoadT[2], 7, 2)}`);

// Multilingual text encoded first thing in a fresh process, one process per file, as a program
// that counts the tokens of one file pays it: ours (table loaded, then the file's first encode)
// against tiktoken (module loaded and encoder made, then the file's first encode). CPU time of the
// encode alone; the fastest of two fresh processes each. --fresh-docs limits the number of files.
{
  const multi = docs.map((d, i) => ({ d, i })).filter(({ d }) => d.kind === "multilingual");
  const limit = Number(opt("--fresh-docs", String(multi.length)));
  const freshDir = fs.mkdtempSync(path.join(os.tmpdir(), "tokenizer-fresh-"));
  const ttFirst = (file) =>
    `const m = require(process.argv[1]); const e = m.encoding_for_model("gpt-4o-mini");` +
    `const t = require("node:fs").readFileSync(process.argv[2], "utf8");` +
    `const c0 = process.cpuUsage(); const ids = e.encode_ordinary(t); const c = process.cpuUsage(c0);` +
    `console.log(JSON.stringify({ cpu_ms: (c.user + c.system) / 1000, tokens: ids.length }));`;
  const rows = [];
  for (const { d, i } of multi.slice(0, limit)) {
    const file = path.join(freshDir, `doc${i}.txt`);
    fs.writeFileSync(file, buffers[i]);
    let ours = Infinity, theirs = Infinity;
    for (let k = 0; k < 2; k++) {
      const o = spawnSync(benchPath, ["--cold", "--per-doc", "--index", indexOf(file), file], { encoding: "utf8" });
      if (o.status !== 0) throw new Error(`tokenizer_bench failed: ${o.stderr}`);
      ours = Math.min(ours, JSON.parse(o.stdout).per_doc_cpu_ns[0] / 1e6);
      const t = spawnSync(process.execPath, ["-e", ttFirst(), path.join(modules, "tiktoken"), file], { encoding: "utf8" });
      if (t.status !== 0) throw new Error(`tiktoken failed: ${t.stderr}`);
      theirs = Math.min(theirs, JSON.parse(t.stdout.trim().split("\n").pop()).cpu_ms);
    }
    rows.push({ name: d.name, kb: buffers[i].length / 1024, ours, theirs, ratio: theirs / ours });
  }
  fs.rmSync(freshDir, { recursive: true, force: true });
  function indexOf(file) {
    const idx = file + ".index";
    fs.writeFileSync(idx, `${fs.statSync(file).size}\n`);
    return idx;
  }
  if (rows.length) {
    rows.sort((a, b) => a.ratio - b.ratio);
    const below = rows.filter((r) => r.ratio < 3);
    console.log(`\nmultilingual, first encode in a fresh process per file (${rows.length} files; ms CPU, fastest of 2)`);
    console.log("file                              KB     ours  tiktoken  tiktoken/ours");
    for (const r of [...rows.slice(0, 8), ...(rows.length > 8 ? rows.slice(-3) : [])])
      console.log(`${r.name.padEnd(30)} ${f(r.kb, 6)} ${f(r.ours, 8, 3)} ${f(r.theirs, 9, 3)} ${f(r.ratio, 13, 2)}x`);
    console.log(`lowest ${rows[0].ratio.toFixed(2)}x, median ${rows[Math.floor(rows.length / 2)].ratio.toFixed(2)}x; ` +
                `${below.length} of ${rows.length} files below 3x`);
  }
}

// Ours must match tiktoken exactly: same number of ids and the same ids (by hash) per document.
// js-tiktoken runs the split pattern on the JavaScript engine's Unicode tables, which can be newer
// than tiktoken's; its differences are shown, not failed.
let mismatches = 0;
const jsDiffering = [];
for (let i = 0; i < docs.length; i++) {
  const same = oursResult.counts[i] === ttResult.counts[i] && oursResult.hashes[i] === ttResult.hashes[i];
  if (!same) {
    if (mismatches < 10)
      console.log(`MISMATCH ${docs[i].name}: ours ${oursResult.counts[i]} ids, tiktoken ${ttResult.counts[i]}` +
                  (oursResult.counts[i] === ttResult.counts[i] ? " (same count, different ids)" : ""));
    mismatches++;
  }
  if (jsResult.hashes[i] !== ttResult.hashes[i]) jsDiffering.push(docs[i].name);
}
if (jsDiffering.length) {
  console.log(`js-tiktoken differs from tiktoken on ${jsDiffering.length} documents ` +
              `(Unicode ${process.versions.unicode} tables of this JavaScript engine): ${jsDiffering.slice(0, 5).join(", ")}`);
}
if (mismatches) {
  console.log(`${mismatches} documents disagree between ours and tiktoken`);
  process.exit(1);
}
console.log(`\ntoken ids of ours and tiktoken agree on every document (${docs.length}, ${(corpusBytes / MB).toFixed(2)} MB)`);
if (!keepDir) fs.rmSync(dir, { recursive: true, force: true });
