// Converts eld's n-gram database into the compact file that the language identifier reads,
// keeping only the supported languages.
//
// Usage: node convert_ngrams.mjs ELD_PACKAGE_DIR OUTPUT
//
// eld keeps its keys as JavaScript strings with one character per UTF-8 byte: ASCII as itself,
// every other byte as the character its dictionary assigns to it. Each key is a byte n-gram of
// a lower-cased word, with a space before a word's first n-gram and after its last; each value
// holds, per language, a weight less eld's common base of 53.
//
// Output (all integers little-endian):
//   "QVNG"                      magic
//   u32 1                       format version
//   u8 L, L x 2 ASCII bytes     language codes, in the order of the supported table
//   u8 B, B bytes               bytes of UTF-8 text that the n-grams hold as a space
//   u32 N                       n-gram count, then N records in ascending byte order of the keys:
//     u8 k, k bytes             the n-gram (1 to 8 bytes)
//     u8 c, c x (u8, u8)        its weights: language index and weight (base included)
import { pathToFileURL } from 'node:url';
import { writeFileSync, renameSync } from 'node:fs';
import path from 'node:path';

const LANGUAGES = ['ru', 'en', 'de', 'fr', 'es', 'uk', 'pl', 'it', 'pt', 'tr', 'zh', 'ja', 'ko', 'ar'];
const BASE_WEIGHT = 53;

const [packageDir, output] = process.argv.slice(2);
if (!packageDir || !output) {
  console.error('usage: convert_ngrams.mjs ELD_PACKAGE_DIR OUTPUT');
  process.exit(2);
}
const load = async (file) => import(pathToFileURL(path.join(packageDir, 'src', file)).href);
const { ngramsData } = await load('ngrams/large.js');
const { dictionary } = await load('dictionary.js');

// The byte behind each non-ASCII key character. eld writes the lead bytes of some ranges (and
// the bytes UTF-8 never uses) as a space; those stay spaces in the keys, and the file lists them
// so that texts are turned into n-grams the same way.
const asciiKept = /[a-z '`]/;
const byteOf = new Map();
const blankBytes = [];
for (let b = 0x80; b < 0x100; b++) {
  const ch = dictionary[b];
  if (ch === ' ') {
    blankBytes.push(b);
    continue;
  }
  if (asciiKept.test(ch) || byteOf.has(ch)) {
    throw new Error(`byte ${b} shares the character ${JSON.stringify(ch)} with another byte`);
  }
  byteOf.set(ch, b);
}

function keyBytes(key) {
  const bytes = [];
  for (const ch of key) {
    if (asciiKept.test(ch)) {
      bytes.push(ch.charCodeAt(0));
    } else if (byteOf.has(ch)) {
      bytes.push(byteOf.get(ch));
    } else {
      throw new Error(`n-gram ${JSON.stringify(key)} holds the unknown character ${JSON.stringify(ch)}`);
    }
  }
  return Buffer.from(bytes);
}

const indexOf = new Map();
for (const [id, code] of Object.entries(ngramsData.languages)) {
  const index = LANGUAGES.indexOf(code);
  if (index >= 0) {
    indexOf.set(Number(id), index);
  }
}
const present = LANGUAGES.filter((_, i) => [...indexOf.values()].includes(i));

const records = [];
for (const [key, weights] of Object.entries(ngramsData.ngrams)) {
  const kept = [];
  for (const [id, value] of Object.entries(weights)) {
    const index = indexOf.get(Number(id));
    if (index === undefined) {
      continue;
    }
    const weight = value + BASE_WEIGHT;
    if (!Number.isInteger(weight) || weight < 1 || weight > 255) {
      throw new Error(`n-gram ${JSON.stringify(key)} has the weight ${value}`);
    }
    kept.push([index, weight]);
  }
  if (kept.length === 0) {
    continue;
  }
  const bytes = keyBytes(key);
  if (bytes.length < 1 || bytes.length > 8) {
    throw new Error(`n-gram ${JSON.stringify(key)} is ${bytes.length} bytes long`);
  }
  kept.sort((a, b) => a[0] - b[0]);
  records.push([bytes, kept]);
}
records.sort((a, b) => Buffer.compare(a[0], b[0]));
for (let i = 1; i < records.length; i++) {
  if (Buffer.compare(records[i - 1][0], records[i][0]) === 0) {
    throw new Error(`n-gram ${records[i][0].toString('hex')} appears twice`);
  }
}

const parts = [];
const u8 = (v) => parts.push(Buffer.from([v]));
const u32 = (v) => {
  const b = Buffer.alloc(4);
  b.writeUInt32LE(v);
  parts.push(b);
};
parts.push(Buffer.from('QVNG', 'ascii'));
u32(1);
u8(present.length);
for (const code of present) {
  parts.push(Buffer.from(code, 'ascii'));
}
u8(blankBytes.length);
parts.push(Buffer.from(blankBytes));
u32(records.length);
for (const [bytes, kept] of records) {
  u8(bytes.length);
  parts.push(bytes);
  u8(kept.length);
  for (const [index, weight] of kept) {
    u8(present.indexOf(LANGUAGES[index]));
    u8(weight);
  }
}
const temporary = `${output}.tmp`;
writeFileSync(temporary, Buffer.concat(parts));
renameSync(temporary, output);
console.log(`convert_ngrams: ${records.length} n-grams for ${present.join(' ')}`);
