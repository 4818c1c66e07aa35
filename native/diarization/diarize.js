'use strict';
// Speaker diarization worker: reads a 16 kHz mono WAV, finds speech with the segmentation model,
// embeds pieces of it with the embedding model, clusters the pieces by voice and prints one JSON
// line: {"status":"complete","segments":[...],"clusters":[...]} or {"status":"error","error":...}.
// Progress and diagnostics go to standard error.
//
// node diarize.js --wav F --embedding M --segmentation M --speakers N --threshold T
const fs = require('fs');

const SAMPLE_RATE = 16000;
const WINDOW_SAMPLES = 10 * SAMPLE_RATE; // segmentation windows of at most 10 s
const GAP_BRIDGE_MS = 300;               // silences shorter than this join two speech stretches
const PIECE_MS = 1500;                   // longest piece that gets one embedding
const MIN_PIECE_MS = 100;                // shorter pieces carry too little voice to embed

function parseArgs(argv) {
  const args = { speakers: -1, threshold: 0.75 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    switch (key) {
      case '--wav': args.wav = value; break;
      case '--embedding': args.embedding = value; break;
      case '--segmentation': args.segmentation = value; break;
      case '--speakers': args.speakers = Number.parseInt(value, 10); break;
      case '--threshold': args.threshold = Number.parseFloat(value); break;
      default: throw new Error(`unknown argument ${key}`);
    }
  }
  for (const k of ['wav', 'embedding', 'segmentation'])
    if (!args[k]) throw new Error(`--${k} is required`);
  if (!Number.isFinite(args.threshold)) throw new Error('--threshold must be a number');
  if (!Number.isFinite(args.speakers)) args.speakers = -1;
  return args;
}

// Samples of a PCM WAV file as floats in [-1, 1].
function readWav(path) {
  const buf = fs.readFileSync(path);
  if (buf.length < 12 || buf.toString('ascii', 0, 4) !== 'RIFF' || buf.toString('ascii', 8, 12) !== 'WAVE')
    throw new Error(`not a WAV file: ${path}`);
  let format = null;
  let pos = 12;
  while (pos + 8 <= buf.length) {
    const id = buf.toString('ascii', pos, pos + 4);
    let size = buf.readUInt32LE(pos + 4);
    const body = pos + 8;
    if (id === 'fmt ') {
      format = { tag: buf.readUInt16LE(body), channels: buf.readUInt16LE(body + 2),
                 rate: buf.readUInt32LE(body + 4), bits: buf.readUInt16LE(body + 14) };
    } else if (id === 'data') {
      if (!format) throw new Error('WAV data before its format');
      if (format.rate !== SAMPLE_RATE || format.channels !== 1)
        throw new Error(`expected 16 kHz mono, got ${format.rate} Hz with ${format.channels} channels`);
      // ffmpeg writes an unknown length as 0xFFFFFFFF when it cannot seek back.
      if (body + size > buf.length) size = buf.length - body;
      if (format.tag === 1 && format.bits === 16) {
        const n = Math.floor(size / 2);
        const out = new Float32Array(n);
        for (let i = 0; i < n; i++) out[i] = buf.readInt16LE(body + 2 * i) / 32768;
        return out;
      }
      if (format.tag === 3 && format.bits === 32) {
        const n = Math.floor(size / 4);
        const out = new Float32Array(n);
        for (let i = 0; i < n; i++) out[i] = buf.readFloatLE(body + 4 * i);
        return out;
      }
      throw new Error(`unsupported WAV encoding (format ${format.tag}, ${format.bits} bits)`);
    }
    pos = body + size + (size & 1);
  }
  throw new Error('WAV file has no data');
}

const msOf = (samples) => Math.round((samples * 1000) / SAMPLE_RATE);
const samplesOf = (ms) => Math.round((ms * SAMPLE_RATE) / 1000);

// Speech stretches [startMs, endMs) where the largest activity exceeds 0.5, short gaps bridged.
async function findSpeech(ort, session, samples) {
  const frames = [];
  for (let at = 0; at < samples.length; at += WINDOW_SAMPLES) {
    const window = samples.subarray(at, Math.min(samples.length, at + WINDOW_SAMPLES));
    const out = await session.run({ waveform: new ort.Tensor('float32', Float32Array.from(window), [1, 1, window.length]) });
    const activity = out.activity;
    if (!activity || activity.dims.length !== 3) throw new Error('segmentation model gave no [1,F,K] activity');
    const [, F, K] = activity.dims;
    for (let f = 0; f < F; f++) {
      let best = 0;
      for (let k = 0; k < K; k++) best = Math.max(best, activity.data[f * K + k]);
      const start = at + Math.floor((f * window.length) / F);
      const end = at + Math.floor(((f + 1) * window.length) / F);
      frames.push({ start, end, speech: best > 0.5 });
    }
  }
  const regions = [];
  for (const fr of frames) {
    if (!fr.speech) continue;
    const last = regions[regions.length - 1];
    if (last && msOf(fr.start - last.end) < GAP_BRIDGE_MS) last.end = fr.end;
    else regions.push({ start: fr.start, end: fr.end });
  }
  return regions;
}

// Pieces of at most PIECE_MS, spread evenly over each stretch.
function splitPieces(regions) {
  const pieces = [];
  const maxLen = samplesOf(PIECE_MS);
  for (const r of regions) {
    const len = r.end - r.start;
    const count = Math.max(1, Math.ceil(len / maxLen));
    for (let i = 0; i < count; i++) {
      const start = r.start + Math.floor((i * len) / count);
      const end = r.start + Math.floor(((i + 1) * len) / count);
      if (msOf(end - start) >= MIN_PIECE_MS) pieces.push({ start, end });
    }
  }
  return pieces;
}

function normalise(v) {
  let norm = 0;
  for (const x of v) norm += x * x;
  norm = Math.sqrt(norm);
  return norm > 0 ? v.map((x) => x / norm) : v.map(() => 0);
}

const dot = (a, b) => a.reduce((s, x, i) => s + x * b[i], 0);

// Average-linkage clustering by cosine similarity through the nearest-neighbour chain; the merges
// are then replayed lowest first until the best remaining pair falls below the threshold, or until
// `speakers` clusters remain. Returns one cluster index per item.
function cluster(embeddings, threshold, speakers) {
  const n = embeddings.length;
  if (n === 0) return [];
  const d = new Float64Array(n * n);
  for (let i = 0; i < n; i++)
    for (let j = i + 1; j < n; j++) d[i * n + j] = d[j * n + i] = 1 - dot(embeddings[i], embeddings[j]);
  const size = new Array(n).fill(1);
  const active = new Set([...Array(n).keys()]);
  const merges = [];
  const chain = [];
  while (active.size > 1) {
    if (chain.length === 0) chain.push(active.values().next().value);
    const a = chain[chain.length - 1];
    const prev = chain.length >= 2 ? chain[chain.length - 2] : -1;
    let b = prev;
    let best = prev >= 0 ? d[a * n + prev] : Infinity;
    for (const c of active) if (c !== a && d[a * n + c] < best) { best = d[a * n + c]; b = c; }
    if (b === prev && prev >= 0) {
      chain.pop(); chain.pop();
      merges.push({ a, b, dist: best });
      for (const c of active) {
        if (c === a || c === b) continue;
        const v = (size[a] * d[a * n + c] + size[b] * d[b * n + c]) / (size[a] + size[b]);
        d[a * n + c] = d[c * n + a] = v;
      }
      size[a] += size[b];
      active.delete(b);
    } else {
      chain.push(b);
    }
  }
  merges.sort((x, y) => x.dist - y.dist);
  const parent = [...Array(n).keys()];
  const find = (x) => (parent[x] === x ? x : (parent[x] = find(parent[x])));
  let clusters = n;
  for (const m of merges) {
    if (speakers > 0 ? clusters <= speakers : 1 - m.dist < threshold) break;
    parent[find(m.b)] = find(m.a);
    clusters--;
  }
  return embeddings.map((_, i) => find(i));
}

async function main() {
  const args = parseArgs(process.argv.slice(2));
  const ort = require('onnxruntime-node');
  const samples = readWav(args.wav);
  process.stderr.write(`diarize: ${samples.length} samples\n`);
  const segmentation = await ort.InferenceSession.create(args.segmentation);
  const embedder = await ort.InferenceSession.create(args.embedding);
  const regions = await findSpeech(ort, segmentation, samples);
  const pieces = splitPieces(regions);
  process.stderr.write(`diarize: ${regions.length} speech stretches, ${pieces.length} pieces\n`);
  const embeddings = [];
  for (const p of pieces) {
    const wave = Float32Array.from(samples.subarray(p.start, p.end));
    const out = await embedder.run({ waveform: new ort.Tensor('float32', wave, [1, wave.length]) });
    if (!out.embedding) throw new Error('embedding model gave no embedding');
    embeddings.push(normalise(Array.from(out.embedding.data)));
  }
  const assignment = cluster(embeddings, args.threshold, args.speakers);
  // Labels in order of first appearance.
  const labelOf = new Map();
  for (const c of assignment) if (!labelOf.has(c)) labelOf.set(c, `SPEAKER_${String(labelOf.size).padStart(2, '0')}`);
  const segments = [];
  pieces.forEach((p, i) => {
    const label = labelOf.get(assignment[i]);
    const last = segments[segments.length - 1];
    const startMs = msOf(p.start);
    if (last && last.speakerLabel === label && startMs - last.endMs < GAP_BRIDGE_MS) last.endMs = msOf(p.end);
    else segments.push({ startMs, endMs: msOf(p.end), speakerLabel: label });
  });
  const clusters = [];
  for (const [c, label] of labelOf) {
    const members = embeddings.filter((_, i) => assignment[i] === c);
    const mean = normalise(members[0].map((_, k) => members.reduce((s, e) => s + e[k], 0) / members.length));
    clusters.push({ speakerLabel: label, embedding: mean, embeddingDim: mean.length });
  }
  process.stdout.write(JSON.stringify({ status: 'complete', segments, clusters }) + '\n');
}

main().catch((e) => {
  process.stdout.write(JSON.stringify({ status: 'error', error: String(e && e.message ? e.message : e) }) + '\n');
  process.exitCode = 1;
});
