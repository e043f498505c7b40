#!/usr/bin/env node
// Lists and extracts an archive with the format's own reader (compiled to WebAssembly).
//   node unrar-read.js ARCHIVE
// The password, if any, comes from the environment variable ARCHIVE_PASSWORD (not the command line).
// Prints one JSON object: {ok, arcHeader, list: [...headers], files: [{name, directory, hex}]} or
// {ok: false, reason, message}; the exit code is 0 only when everything was listed and extracted.
'use strict';
const fs = require('fs');
const { createExtractorFromData } = require('node-unrar-js');

async function main() {
  const path = process.argv[2];
  if (!path) {
    console.error('usage: node unrar-read.js ARCHIVE');
    process.exit(2);
  }
  const buf = fs.readFileSync(path);
  const data = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
  const options = { data };
  if (process.env.ARCHIVE_PASSWORD !== undefined) options.password = process.env.ARCHIVE_PASSWORD;
  try {
    const extractor = await createExtractorFromData(options);
    const listed = extractor.getFileList();
    const list = [...listed.fileHeaders];
    const extracted = extractor.extract();
    const files = [];
    for (const f of extracted.files) {
      files.push({
        name: f.fileHeader.name,
        directory: f.fileHeader.flags.directory,
        hex: f.extraction ? Buffer.from(f.extraction).toString('hex') : null,
      });
    }
    console.log(JSON.stringify({ ok: true, arcHeader: listed.arcHeader, list, files }));
  } catch (e) {
    console.log(JSON.stringify({ ok: false, reason: e.reason || 'exception', message: String(e.message || e) }));
    process.exit(1);
  }
}

main();
