#!/usr/bin/env bash
# Sets up the machine, builds the application alone (the program and its embedded pages; the
# tests and benchmarks are scripts/test.sh's) and runs it. Without a `tessmerel` tool on the
# machine it uses the stand-in tool of tests/standin. Without a display it starts a virtual one
# (Xvfb), saves a screenshot once the window shows its page, and runs until Ctrl+C, which ends
# the application and that display. Its arguments go to the application (a tessmerel:// link).
#
#   TESSMEREL_RUN_PREBUILT=1   runs the program already built: no set-up, no build
#   TESSMEREL_BUILD_DIR        the build folder (default build/, shared with scripts/test.sh)
#   TESSMEREL_SCREENSHOT_DIR   where the screenshot goes (default screenshots/)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${TESSMEREL_BUILD_DIR:-$here/build}"
app="$build/src/app/tessmerel-desktop"

if [ "${TESSMEREL_RUN_PREBUILT:-0}" != 1 ]; then
  echo "Setting up the machine and building the application (not its tests: scripts/test.sh builds those)."
  "$here/scripts/setup.sh"
  "$here/scripts/build.sh" tessmerel-desktop
fi
if [ ! -x "$app" ]; then
  echo "There is no program at $app: run this script without TESSMEREL_RUN_PREBUILT=1 to build it." >&2
  exit 1
fi

standin=""
if ! command -v tessmerel >/dev/null 2>&1 && [ -z "${TESSMEREL_DESKTOP_CLI:-}" ] \
   && [ -x "$here/tests/standin/tessmerel" ]; then
  standin="$here/tests/standin/tessmerel"
  export TESSMEREL_DESKTOP_CLI="$standin"
  echo "No tessmerel tool found: using the stand-in $standin"
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/tessmerel-run.XXXXXX")"
app_pid=""
xvfb_pid=""
stopping=0

# The application's trace marks (TESSMEREL_DESKTOP_TRACE) say when its window has loaded its
# page and when a launch was handed over to a copy already running; a trace file the caller
# names is read from its end as it is now.
trace="${TESSMEREL_DESKTOP_TRACE:-$work/trace}"
export TESSMEREL_DESKTOP_TRACE="$trace"
trace_from=$(( $( (wc -l < "$trace") 2>/dev/null || echo 0) + 1 ))
marked() { tail -n "+$trace_from" "$trace" 2>/dev/null | grep -q -- "$1"; }

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

# Ends the process `$1` (named `$3` in messages) with SIGTERM, then SIGKILL after `$2` seconds.
end_process() {
  local pid="$1" seconds="$2" waited=0
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null || true
  while alive "$pid" && [ "$waited" -lt $((seconds * 10)) ]; do sleep 0.1; waited=$((waited + 1)); done
  if alive "$pid"; then
    echo "$3 did not end within $seconds s: killing it."
    kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}

# The stand-in's local service was started for this run (a real tool keeps its own going).
stop_standin_service() {
  if [ -n "$standin" ] && ! marked " handed_over"; then
    "$standin" daemon stop >/dev/null 2>&1 || true
  fi
}

cleanup() {
  # The application's quit may wait up to 10 s on the tool.
  end_process "$app_pid" 30 "Tessmerel"
  stop_standin_service
  end_process "$xvfb_pid" 10 "The virtual display"
  rm -rf "$work"
}

on_signal() {
  if [ "$stopping" = 1 ]; then
    # A second Ctrl+C does not wait for the quit.
    if alive "$app_pid"; then kill -KILL "$app_pid" 2>/dev/null || true; fi
    return
  fi
  stopping=1
  echo
  echo "Stopping Tessmerel${xvfb_pid:+ and the virtual display}…"
  cleanup
  exit 130
}
trap on_signal INT TERM HUP

headless=1
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then headless=0; fi

if [ "$headless" = 1 ]; then
  echo "No display: starting a virtual one (Xvfb)."
  # In a session of its own, out of the reach of the terminal's Ctrl+C: the display goes only
  # once the application has quit (a display lost under it would end it at once, unquit).
  setsid Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 600); do
    if grep -q . "$work/display" 2>/dev/null || ! alive "$xvfb_pid"; then break; fi
    sleep 0.1
  done
  if ! grep -q . "$work/display" 2>/dev/null; then
    echo "The virtual display did not start:" >&2
    cat "$work/xvfb.log" >&2
    cleanup
    exit 1
  fi
  export DISPLAY=":$(tr -d '\n' < "$work/display")"
  export GDK_BACKEND=x11 WEBKIT_DISABLE_DMABUF_RENDERER=1
  # Without a session bus GLib would start one of its own for the display, which outlives the
  # application; notifications have no server on this display anyway.
  if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ ! -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
    export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus"
  fi
  echo "Starting Tessmerel on the virtual display $DISPLAY. Press Ctrl+C to stop it and the virtual display."
else
  echo "Starting Tessmerel. Quit it from its menu (Tessmerel › Quit Tessmerel) or press Ctrl+C here."
fi

"$app" "$@" &
app_pid=$!

# How many colours the page part of `main` (its window but for the top 15 %, where the menu bar
# is) has in the screenshot `$1`: one or two while the page has not drawn yet.
page_colours() {
  local region
  region=$(xwininfo -name Tessmerel 2>/dev/null | awk '
    /Absolute upper-left X/ { x = $4 } /Absolute upper-left Y/ { y = $4 } /Width:/ { w = $2 } /Height:/ { h = $2 }
    END { if (w > 0 && h > 0) printf "%dx%d+%d+%d", w, int(h * 0.85), x, y + int(h * 0.15) }')
  convert "$1" ${region:+-crop "$region"} -format %k info: 2>/dev/null || echo 0
}

# The screenshot, once the window shows its page: the page has loaded in `main` (the trace's
# mark) and drawn on the screen.
take_screenshot() {
  local shot_dir="${TESSMEREL_SCREENSHOT_DIR:-$here/screenshots}" shot tries=0
  if ! command -v import >/dev/null 2>&1; then
    echo "No screenshot: ImageMagick's import is not installed."
    return
  fi
  mkdir -p "$shot_dir"
  shot="$shot_dir/app-$(date +%Y%m%d-%H%M%S).png"
  while :; do
    import -window root "$shot" 2>/dev/null || true
    if [ "$(page_colours "$shot")" -gt 16 ]; then break; fi
    tries=$((tries + 1))
    if [ "$tries" -ge 100 ] || ! alive "$app_pid"; then
      echo "The window had not drawn its page 20 s after loading it; the screenshot shows it as it was."
      break
    fi
    sleep 0.2
  done
  echo "Screenshot saved: $shot"
}

if [ "$headless" = 1 ]; then
  waited=0
  while alive "$app_pid" && ! marked " load main finished "; do
    sleep 0.1
    waited=$((waited + 1))
    if [ "$waited" -eq 1200 ]; then echo "The window has loaded no page in 2 minutes; still waiting."; fi
  done
  if alive "$app_pid"; then
    take_screenshot
    echo "Tessmerel runs on the virtual display $DISPLAY; press Ctrl+C to stop it and the virtual display."
  fi
fi

code=0
wait "$app_pid" || code=$?
if marked " handed_over"; then
  said="This launch"
  if [ "$headless" = 1 ]; then said="No screenshot: this launch"; fi
  echo "$said went to the copy of Tessmerel already running for this user (on another display or with"
  echo "another HOME, perhaps), whose window came forward there. Quit that copy to run this build."
fi
app_pid=""
cleanup
exit "$code"
