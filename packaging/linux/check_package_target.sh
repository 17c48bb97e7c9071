#!/bin/sh
# What `cmake --build <build> --target package` builds, as Ninja lists every command that makes the
# target from nothing: the program the package carries and CPack's run on it, and nothing of the
# tests or the benchmarks.
#   check_package_target.sh <ninja> <build folder> <the packaged program>
set -eu
ninja="$1" build="$2" program="$3"
commands="$("$ninja" -C "$build" -t commands package)"
program="${program#"$build"/}"
fail=0
if ! printf '%s\n' "$commands" | grep -qF -- "-o $program "; then
  echo "package does not link the program $program"; fail=1
fi
if ! printf '%s\n' "$commands" | grep -q -- "cpack --config "; then
  echo "package does not run CPack"; fail=1
fi
made=$(printf '%s\n' "$commands" | grep -oE -- " -o (tests|bench)/[^ ]+" || true)
if [ -n "$made" ]; then
  echo "package builds tests or benchmarks:"; printf '%s\n' "$made"; fail=1
fi
exit "$fail"
