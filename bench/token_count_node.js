// Counts the o200k_base tokens of a file with a reference npm package (whole process, for the
// throughput comparison in token_throughput.py).
// usage: node token_count_node.js gpt-tokenizer|tiktoken FILE
'use strict';
const fs = require('fs');
const path = require('path');

const [lib, file] = process.argv.slice(2);
const modules = path.join(__dirname, '..', 'npm', 'node_modules');
const text = fs.readFileSync(file, 'utf8');
let count;
if (lib === 'gpt-tokenizer') {
  const gpt = require(path.join(modules, 'gpt-tokenizer', 'cjs', 'encoding', 'o200k_base.js'));
  count = gpt.countTokens(text);
} else if (lib === 'tiktoken') {
  const { get_encoding } = require(path.join(modules, 'tiktoken'));
  const enc = get_encoding('o200k_base');
  count = enc.encode(text).length;
  enc.free();
} else {
  console.error('usage: node token_count_node.js gpt-tokenizer|tiktoken FILE');
  process.exit(2);
}
console.log(count);
