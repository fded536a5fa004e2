// Reference o200k_base token ids for the tokenizer tests, from the pinned npm packages in npm/.
// Special-token literals are encoded as ordinary text; files are read as UTF-8 (invalid bytes
// become U+FFFD).
//
// usage: node token_reference.js FILE...
// prints one JSON array with, per file, {"tiktoken": [ids], "gptTokenizer": [ids]}
'use strict';
const fs = require('fs');
const path = require('path');

const modules = path.join(__dirname, '..', '..', 'npm', 'node_modules');
const { get_encoding } = require(path.join(modules, 'tiktoken'));
const gpt = require(path.join(modules, 'gpt-tokenizer', 'cjs', 'encoding', 'o200k_base.js'));

const enc = get_encoding('o200k_base');
const out = process.argv.slice(2).map((file) => {
  const text = fs.readFileSync(file, 'utf8');
  return {
    tiktoken: Array.from(enc.encode(text, [], [])),
    gptTokenizer: gpt.encode(text, { disallowedSpecial: new Set() }),
  };
});
enc.free();
process.stdout.write(JSON.stringify(out));
