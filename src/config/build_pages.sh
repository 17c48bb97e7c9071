#!/bin/sh
# Builds the pages (pages/dist) and copies the result to this build's own folder, so that
# several build folders never read a dist folder that another build is rewriting.
# Usage: build_pages.sh <pages folder> <output folder>   (run under a lock by the build)
set -eu
pages="$1"
out="$2"
cd "$pages"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
npm run build
rm -rf "$out.tmp"
cp -R dist "$out.tmp"
rm -rf "$out"
mv "$out.tmp" "$out"
