#!/usr/bin/env bash
# Sets up the machine, builds the application alone (the program and its embedded pages; the
# tests and benchmarks are scripts/test.sh's) and runs it. Without a `tessmerel` tool on the
# machine it uses the stand-in tool of tests/standin. Without a display it starts a virtual one
# (Xvfb), saves a screenshot once the window shows its page, and runs until Ctrl+C, which ends
# the application and that display; a launch that goes to a copy already running for the user
# starts no display. Its arguments go to the application (a tessmerel:// link).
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

# What this script adds to the application's own line about a launch that went to a running copy.
say_handed_over() {
  if [ "$headless" = 1 ]; then
    local shown="No screenshot"
    if [ -z "$xvfb_pid" ]; then shown="No virtual display and no screenshot"; fi
    echo "$shown: that copy’s window came forward where it runs (on another display or with another"
    echo "HOME, perhaps). Quit that copy to run this build."
  else
    echo "That copy’s window came forward where it runs (on another display or with another HOME,"
    echo "perhaps). Quit that copy to run this build."
  fi
}

# Whether a copy of the application runs for this user: it holds the claim's lock, the file
# "io.tessmerel.workbench.lock" in its runtime folder, which is the first of these that it could
# use (src/platform/services/single_instance.h): XDG_RUNTIME_DIR, a private folder in the
# temporary folder, "run" in the local data folder. Only a guess: the launch itself finds out.
copy_running() {
  local id=io.tessmerel.workbench dir rc data_home="${XDG_DATA_HOME:-}"
  [[ "$data_home" == /* ]] || data_home="${HOME:-/nonexistent}/.local/share"
  for dir in "${XDG_RUNTIME_DIR:-}" "${TMPDIR:-${TMP:-${TEMP:-${TEMPDIR:-/tmp}}}}/$id-$(id -u)" "$data_home/$id/run"; do
    [[ "$dir" == /* ]] && [ -f "$dir/$id.lock" ] || continue
    rc=0
    flock -n -E 75 "$dir/$id.lock" true 2>/dev/null || rc=$?
    if [ "$rc" = 75 ]; then return 0; fi
  done
  return 1
}

# Without a display, a launch that goes to a running copy needs none: it is tried first, without
# a virtual display, when a copy seems to run. Should that copy end meanwhile, the launch takes
# the claim, finds no display and ends; the run then starts as when no copy ran (its output of
# that try is not shown).
if [ "$headless" = 1 ] && copy_running; then
  "$app" "$@" >"$work/hand-over.out" 2>&1 &
  app_pid=$!
  code=0
  wait "$app_pid" || code=$?
  app_pid=""
  if marked " handed_over"; then
    cat "$work/hand-over.out"
    say_handed_over
    cleanup
    exit "$code"
  fi
fi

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
if marked " handed_over"; then say_handed_over; fi
app_pid=""
cleanup
exit "$code"
