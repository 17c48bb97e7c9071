// Prints the size of each built page file raw, after gzip and after Brotli
// (the application stores the files Brotli-compressed). The page script is
// meant to stay under 40 kB compressed. Run `npm run build` first.
import { readFileSync, readdirSync, statSync } from "node:fs";
import { join, relative, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { brotliCompressSync, constants, gzipSync } from "node:zlib";

const dist = join(dirname(fileURLToPath(import.meta.url)), "..", "dist");
const LIMIT = 40 * 1024;

function list(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? list(path) : [path];
  });
}

let files;
try {
  files = list(dist).sort();
} catch {
  console.error("no pages/dist: run `npm run build` first");
  process.exit(1);
}

const rows = files.map((path) => {
  const bytes = readFileSync(path);
  const brotli = brotliCompressSync(bytes, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
  const gzip = gzipSync(bytes, { level: 9 }).length;
  return { file: relative(dist, path), raw: bytes.length, gzip, brotli };
});
console.table(rows);
const total = rows.reduce((sum, row) => sum + row.brotli, 0);
console.log(`total Brotli bytes: ${total}`);
const script = rows.find((row) => row.file.endsWith(".js"));
if (script) {
  const verdict = Math.max(script.gzip, script.brotli) < LIMIT ? "within" : "OVER";
  console.log(`page script: ${script.brotli} B Brotli, ${script.gzip} B gzip (${verdict} the ${LIMIT} B budget)`);
}
