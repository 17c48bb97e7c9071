// Rebuilds public/tessmerel.ico (PNG images of 16, 32 and 48 px) from
// art/tessmerel-icon.svg with ImageMagick's `convert`.
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const source = join(here, "..", "art", "tessmerel-icon.svg");
const work = mkdtempSync(join(tmpdir(), "icon-"));
const sizes = [16, 32, 48];
const pngs = sizes.map((size) => {
  const out = join(work, `icon-${size}.png`);
  execFileSync("convert", ["-background", "none", "-density", "300", source, "-resize", `${size}x${size}`, "-strip", `PNG32:${out}`]);
  return readFileSync(out);
});
const header = Buffer.alloc(6);
header.writeUInt16LE(0, 0);
header.writeUInt16LE(1, 2);
header.writeUInt16LE(sizes.length, 4);
let offset = 6 + 16 * sizes.length;
const entries = sizes.map((size, i) => {
  const entry = Buffer.alloc(16);
  entry[0] = size;
  entry[1] = size;
  entry.writeUInt16LE(1, 4);
  entry.writeUInt16LE(32, 6);
  entry.writeUInt32LE(pngs[i].length, 8);
  entry.writeUInt32LE(offset, 12);
  offset += pngs[i].length;
  return entry;
});
writeFileSync(join(here, "..", "public", "tessmerel.ico"), Buffer.concat([header, ...entries, ...pngs]));
