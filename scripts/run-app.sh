#!/usr/bin/env bash
# Sets up the machine, builds, and runs the application. Without a `tessmerel` tool on the
# machine it uses the stand-in tool; without a display it starts Xvfb and saves a screenshot.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
"$here/scripts/build.sh"
build="${TESSMEREL_BUILD_DIR:-$here/build}"
app="$build/src/app/tessmerel-desktop"

if ! command -v tessmerel >/dev/null 2>&1 && [ -z "${TESSMEREL_DESKTOP_CLI:-}" ] \
   && [ -x "$here/tests/standin/tessmerel" ]; then
  export TESSMEREL_DESKTOP_CLI="$here/tests/standin/tessmerel"
  echo "No tessmerel tool found: using the stand-in $TESSMEREL_DESKTOP_CLI"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$app" "$@"
fi

echo "No display: starting a virtual one (Xvfb)."
export WEBKIT_DISABLE_DMABUF_RENDERER=1
shot_dir="$here/screenshots"; mkdir -p "$shot_dir"
shot="$shot_dir/app-$(date +%Y%m%d-%H%M%S).png"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$0" "${@:2}" & pid=$!
  sleep "${TESSMEREL_SCREENSHOT_DELAY:-6}"
  import -window root "$1" && echo "Screenshot saved: $1"
  wait $pid' "$app" "$shot" "$@"
