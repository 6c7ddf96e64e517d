// Compares our byte-pair encoder (bench/tokenizer_bench.cpp) with npm's `tiktoken` (wasm) and
// `js-tiktoken` on the same corpus: token counts must agree exactly, and the timings are printed.
//
//   node bench/tokenizer_compare.mjs [--bench <path to tokenizer_bench>] [--mb <corpus size>]
//                                    [--keep <dir>]
//
// The corpus (about 10 MB by default) is built here from files on this machine: C and C++
// headers under /usr/include, texts under /usr/share/doc (plain and gzipped), and generated text
// in non-Latin scripts plus a sweep over the first four Unicode planes. It is rebuilt on every
// run in a temporary folder and never committed.
// Every file is a document encoded on its own by all three encoders.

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

function generatedDocs(bytesWanted) {
  const scripts = [
    { name: "cjk", ranges: [[0x4e00, 0x9fa5]], sep: "", punct: ["。", "、", "！", "？", "「", "」"] },
    { name: "kana", ranges: [[0x3041, 0x3093], [0x30a1, 0x30f3]], sep: "", punct: ["。", "、"] },
    { name: "hangul", ranges: [[0xac00, 0xd7a3]], sep: " ", punct: [".", ","] },
    { name: "cyrillic", ranges: [[0x0430, 0x044f], [0x0410, 0x042f]], sep: " ", punct: [".", ",", "—"] },
    { name: "greek", ranges: [[0x03b1, 0x03c9]], sep: " ", punct: [".", ";"] },
    { name: "arabic", ranges: [[0x0627, 0x064a], [0x064b, 0x0652]], sep: " ", punct: ["،", "."] },
    { name: "hebrew", ranges: [[0x05d0, 0x05ea]], sep: " ", punct: [".", ","] },
    { name: "devanagari", ranges: [[0x0905, 0x0939], [0x093e, 0x094d]], sep: " ", punct: ["।"] },
    { name: "thai", ranges: [[0x0e01, 0x0e2e], [0x0e31, 0x0e3a]], sep: "", punct: [" "] },
    { name: "emoji", ranges: [[0x1f600, 0x1f64f], [0x1f300, 0x1f5ff]], sep: " ", punct: ["!", "?"] },
    { name: "latin-accents", ranges: [[0x00e0, 0x00ff], [0x0061, 0x007a], [0x0300, 0x036f]], sep: " ", punct: [".", ","] },
    { name: "digits-mixed", ranges: [[0x0030, 0x0039], [0x0660, 0x0669], [0x0966, 0x096f], [0xff10, 0xff19]], sep: " ", punct: [".", "/"] },
  ];
  const docs = [];
  let total = 0;
  while (total < bytesWanted) {
    const sc = pick(scripts);
    let doc = "";
    const paragraphs = 3 + Math.floor(rand() * 8);
    for (let p = 0; p < paragraphs; p++) {
      const words = 20 + Math.floor(rand() * 80);
      for (let w = 0; w < words; w++) {
        doc += randomWord(sc.ranges, 1, 7);
        if (rand() < 0.1) doc += pick(sc.punct);
        doc += rand() < 0.05 ? pick(["  ", "\t", " \u00a0", "\u3000"]) : sc.sep || (rand() < 0.2 ? " " : "");
      }
      doc += pick(["\n\n", "\n", "\r\n", "\n \n", "\n\n\n"]);
    }
    docs.push({ name: `generated:${sc.name}`, text: doc });
    total += Buffer.byteLength(doc);
  }
  return docs;
}

function buildCorpus() {
  const docs = [];
  let total = 0;
  const add = (name, text, budget) => {
    if (text === null || text.length === 0) return false;
    if (total + Buffer.byteLength(text) > budget) return false;
    docs.push({ name, text });
    total += Buffer.byteLength(text);
    return true;
  };

  // Source code: about half of the corpus.
  const sources = [];
  walk("/usr/include", (p) => /\.(h|hpp|hh|hxx|ipp|tcc|inl)$/.test(p) || !path.extname(p), sources, 20000);
  const codeBudget = targetBytes * 0.5;
  for (const p of sources) {
    if (total >= codeBudget) break;
    const buf = fs.readFileSync(p);
    if (buf.length > 400000) continue;
    add(p, asText(buf), codeBudget);
  }

  // Prose: changelogs, READMEs and licence texts.
  const texts = [];
  walk("/usr/share/doc", (p) => /(\.gz|\.txt|\.md|README[^/]*|copyright|NEWS[^/]*)$/.test(p), texts, 20000);
  const proseBudget = targetBytes * 0.8;
  for (const p of texts) {
    if (total >= proseBudget) break;
    let buf = fs.readFileSync(p);
    if (p.endsWith(".gz")) {
      try {
        buf = zlib.gunzipSync(buf);
      } catch {
        continue;
      }
    }
    if (buf.length > 400000) continue;
    add(p, asText(buf), proseBudget);
  }

  // Every code point of the first four planes once, followed by "'s": a contraction joins the
  // piece only after a letter or mark, so a difference between the Unicode tables behind the
  // split patterns shows as a count difference.
  for (let block = 0; block < 0x34000; block += 0x1000) {
    let doc = "";
    for (let cp = block; cp < block + 0x1000; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      doc += String.fromCodePoint(cp) + "'s ";
    }
    docs.push({ name: `generated:unicode-sweep-${block.toString(16)}`, text: doc });
    total += Buffer.byteLength(doc);
  }

  // Non-Latin scripts, generated.
  for (const d of generatedDocs(targetBytes - total)) docs.push(d);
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
const corpusBytes = buffers.reduce((n, b) => n + b.length, 0);
const mb = corpusBytes / (1024 * 1024);
const kindOf = (name) =>
  name.startsWith("generated:") ? "non-Latin (generated)" : name.startsWith("/usr/include") ? "source code" : "prose";
const kinds = {};
docs.forEach((d, i) => (kinds[kindOf(d.name)] = (kinds[kindOf(d.name)] ?? 0) + buffers[i].length));
console.log(`corpus: ${docs.length} documents, ${mb.toFixed(2)} MB (${dir})`);
console.log(
  "  " + Object.entries(kinds).map(([k, b]) => `${k} ${(b / (1024 * 1024)).toFixed(2)} MB`).join(", "),
);

// [result, wall ms, CPU ms]. CPU time is steadier than wall time on a busy machine.
function timed(fn) {
  const c0 = process.cpuUsage();
  const t0 = process.hrtime.bigint();
  const r = fn();
  const wall = Number(process.hrtime.bigint() - t0) / 1e6;
  const c = process.cpuUsage(c0);
  return [r, wall, (c.user + c.system) / 1000];
}

// Ours.
if (!fs.existsSync(benchPath)) {
  console.error(`tokenizer_bench not found at ${benchPath}; build it (Release) and pass --bench <path>`);
  process.exit(2);
}
const ours = spawnSync(benchPath, ["--index", indexFile, "--per-doc", corpusFile], { encoding: "utf8", maxBuffer: 1 << 28 });
if (ours.status !== 0) {
  console.error(ours.stderr);
  process.exit(2);
}
const oursResult = JSON.parse(ours.stdout);

// tiktoken (Rust compiled to wasm).
const tiktoken = require("tiktoken");
const [ttEnc, ttLoad, ttLoadCpu] = timed(() => tiktoken.encoding_for_model("gpt-4o-mini"));
ttEnc.encode_ordinary(docs[0].text);  // warm-up
const [ttCounts, ttMs, ttCpu] = timed(() => docs.map((d) => ttEnc.encode_ordinary(d.text).length));
ttEnc.free();

// js-tiktoken (pure JavaScript).
const jsTiktoken = require("js-tiktoken");
const [jsEnc, jsLoad, jsLoadCpu] = timed(() => jsTiktoken.encodingForModel("gpt-4o-mini"));
jsEnc.encode(docs[0].text, [], []);  // warm-up
const [jsCounts, jsMs, jsCpu] = timed(() => docs.map((d) => jsEnc.encode(d.text, [], []).length));

const sum = (a) => a.reduce((x, y) => x + y, 0);
const rows = [
  ["ours (C++)", oursResult.tokens, oursResult.load_ms, oursResult.load_cpu_ms, oursResult.encode_ms, oursResult.encode_cpu_ms],
  ["tiktoken (wasm)", sum(ttCounts), ttLoad, ttLoadCpu, ttMs, ttCpu],
  ["js-tiktoken", sum(jsCounts), jsLoad, jsLoadCpu, jsMs, jsCpu],
];
const f = (x, w) => x.toFixed(1).padStart(w);
console.log("encoder             tokens   load ms (cpu)   encode ms (cpu)   MB/s (cpu)");
for (const [name, tokens, load, loadCpu, ms, cpu] of rows) {
  console.log(
    `${name.padEnd(16)} ${String(tokens).padStart(9)} ${f(load, 8)} ${f(loadCpu, 7)} ${f(ms, 9)} ${f(cpu, 9)} ${f(mb / (cpu / 1000), 8)}`,
  );
}
console.log(`speed ratio (CPU time) ours/tiktoken: ${(ttCpu / oursResult.encode_cpu_ms).toFixed(2)}x, ` +
            `ours/js-tiktoken: ${(jsCpu / oursResult.encode_cpu_ms).toFixed(2)}x`);
console.log(`speed ratio (wall time) ours/tiktoken: ${(ttMs / oursResult.encode_ms).toFixed(2)}x, ` +
            `ours/js-tiktoken: ${(jsMs / oursResult.encode_ms).toFixed(2)}x`);

// Ours must match tiktoken exactly. js-tiktoken runs the split pattern on the JavaScript engine's
// Unicode tables, which can be newer than tiktoken's; its differences are shown, not failed.
let mismatches = 0;
const jsDiffering = [];
for (let i = 0; i < docs.length; i++) {
  const a = oursResult.per_doc[i], b = ttCounts[i], c = jsCounts[i];
  if (a !== b) {
    if (mismatches < 10) console.log(`MISMATCH ${docs[i].name}: ours ${a}, tiktoken ${b}, js-tiktoken ${c}`);
    mismatches++;
  }
  if (c !== b) jsDiffering.push(docs[i].name);
}
if (jsDiffering.length) {
  console.log(`js-tiktoken differs from tiktoken on ${jsDiffering.length} documents ` +
              `(Unicode ${process.versions.unicode} tables of this JavaScript engine): ${jsDiffering.slice(0, 5).join(", ")}`);
}
if (mismatches) {
  console.log(`${mismatches} documents disagree between ours and tiktoken`);
  process.exit(1);
}
console.log("token counts of ours and tiktoken agree on every document");
if (!keepDir) fs.rmSync(dir, { recursive: true, force: true });
