#!/usr/bin/env bash
# Installs the page toolchain (Vite, TypeScript, Vitest) into pages/node_modules from the npm
# registry, pinned by the lock file, when it is not installed as the lock file says: `npm ci`
# runs only when pages/package-lock.json changed, or the installed packages did (npm's own record
# of them, node_modules/.package-lock.json), or none are installed. A stamp in node_modules holds
# both as they were after the last `npm ci`. scripts/setup.sh runs this.
#
#   pages-toolchain.sh [pages folder]   (default: the repository's pages/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
pages="${1:-$here/pages}"
[ -f "$pages/package.json" ] || exit 0
cd "$pages"

if [ ! -f package-lock.json ]; then
  npm install --no-audit --no-fund
  exit 0
fi

stamp=node_modules/.tessmerel-installed
# The lock file's and the installed packages' digests ("none" for a file that is not there).
state() {
  local file
  for file in package-lock.json node_modules/.package-lock.json; do
    if [ -f "$file" ]; then sha256sum < "$file" | cut -d' ' -f1; else echo none; fi
  done
}

if [ -f "$stamp" ] && [ "$(state)" = "$(cat "$stamp")" ]; then
  echo "The page toolchain is as its lock file says: no npm ci."
  exit 0
fi
rm -f "$stamp"
npm ci --no-audit --no-fund
state > "$stamp"
