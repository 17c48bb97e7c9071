#!/bin/sh
# Installs the build into a scratch prefix and checks what the desktop needs from it.
set -eu
build="$1"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/io.tessmerel.workbench.desktop"
desktop-file-validate "$entry"
grep -qx 'Exec=tessmerel-desktop %u' "$entry"
grep -qx 'MimeType=x-scheme-handler/tessmerel;' "$entry"
for size in 32x32 64x64 128x128 256x256; do
  test -s "$prefix/share/icons/hicolor/$size/apps/io.tessmerel.workbench.png"
done
test -x "$prefix/bin/tessmerel-desktop"
# The web-process extension, where the program looks for it (<prefix>/lib/tessmerel-desktop/web-process).
test -s "$prefix/lib/tessmerel-desktop/web-process/tessmerel-web-process.so"
# GIO finds the entry as a handler of the scheme once the prefix is among the data folders (and
# its program on the search path: GIO hides entries whose program it cannot find).
PATH="$prefix/bin:$PATH" XDG_DATA_DIRS="$prefix/share" XDG_DATA_HOME="$prefix/none" gio mime x-scheme-handler/tessmerel \
  | grep -q 'io.tessmerel.workbench.desktop'
echo "desktop entry installed and valid"
