#!/bin/sh
# Builds the pages (pages/dist) and copies the result to this build's own folder, so that
# several build folders never read a dist folder that another build is rewriting.
# Usage: build_pages.sh <pages folder> <output folder>   (run under a lock by the build)
#
# When the pages fail to build but this build folder already holds pages from an earlier
# successful build, those are kept (with a warning) so that a page edit in progress does not
# stop every native build; a build folder without earlier pages fails.
set -eu
pages="$1"
out="$2"
cd "$pages"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund
fi
if ! npm run build; then
  if [ -f "$out/index.html" ]; then
    echo "warning: the pages failed to build; embedding the pages of the last successful build" >&2
    exit 0
  fi
  echo "error: the pages failed to build (npm run build in $pages)" >&2
  exit 1
fi
rm -rf "$out.tmp"
cp -R dist "$out.tmp"
rm -rf "$out"
mv "$out.tmp" "$out"
