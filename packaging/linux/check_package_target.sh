#!/bin/sh
# What `cmake --build <build> --target package` builds, as Ninja lists every command that makes the
# target from nothing: what the package carries (the program, the writer of its log file, its
# web-process extension) and CPack's run on it, and nothing of the tests or the benchmarks.
#   check_package_target.sh <ninja> <build folder> <each file the package carries>...
set -eu
ninja="$1" build="$2"
shift 2
commands="$("$ninja" -C "$build" -t commands package)"
fail=0
for file in "$@"; do
  file="${file#"$build"/}"
  if ! printf '%s\n' "$commands" | grep -qF -- "-o $file "; then
    echo "package does not link $file"; fail=1
  fi
done
if ! printf '%s\n' "$commands" | grep -q -- "cpack --config "; then
  echo "package does not run CPack"; fail=1
fi
made=$(printf '%s\n' "$commands" | grep -oE -- " -o (tests|bench)/[^ ]+" || true)
if [ -n "$made" ]; then
  echo "package builds tests or benchmarks:"; printf '%s\n' "$made"; fail=1
fi
exit "$fail"
