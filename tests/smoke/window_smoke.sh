#!/usr/bin/env bash
# Starts the real program in a virtual X server with one feed served on
# 127.0.0.1, waits until its articles arrive and the window draws, closes it
# the way a session logout would, and checks what the program left in its
# data folder. Then it starts the program again and sends a close request
# right after moving the pointer over the window, which must end the program.
# Usage: window_smoke.sh LUMENOR FEED_SERVER CLOSE_WINDOW
set -euo pipefail
program="$1"
feed_server="$2"
close_window="$3"
if ! command -v xvfb-run >/dev/null; then
  echo "SKIPPED: xvfb-run is not installed, so the window cannot be started"
  exit 0
fi
work=$(mktemp -d)
export XDG_DATA_HOME="$work/data"
data="$XDG_DATA_HOME/lumenor"
mkdir -p "$data"
# Leaks inside the GL driver and X libraries are not the program's.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

coproc FEED { "$feed_server"; }
server_pid=$FEED_PID
trap 'kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
read -r feed_url <&"${FEED[0]}"

cat > "$data/state.json" <<JSON
{"feeds": [{"name": "Smoke", "url": "$feed_url"}], "selected_feed": 0}
JSON

cat > "$work/late.opml" <<OPML
<opml version="2.0"><body><outline text="Late" xmlUrl="http://127.0.0.1:9/late.xml"/></body></opml>
OPML

cat > "$work/session.sh" <<'INNER'
set -u
# Launchers pass arguments of their own: the window opens all the same.
"$1" --launched-by-desktop 2>"$2/stderr.txt" &
pid=$!
for _ in $(seq 1 150); do
  sleep 0.2
  grep -q '"smoke-1"' "$3/feeds_cache.json" 2>/dev/null || continue
  xwd -root -silent > "$2/screen.xwd" 2>/dev/null || continue
  # The dark interface paints the heading in light text at the top left.
  if [ "$(/usr/bin/convert "$2/screen.xwd" -crop 200x30+0+0 -format '%[fx:maxima.r>0.5]' info: 2>/dev/null)" = 1 ]; then
    break
  fi
done
kill -0 "$pid" || { echo "program exited early"; cat "$2/stderr.txt"; exit 1; }
# An import beside the running program would be overwritten by its next save.
"$1" --import-opml "$2/late.opml" >/dev/null 2>"$2/import.txt"
echo "import=$?" >> "$2/import.txt"
kill -TERM "$pid"
wait "$pid"
echo "exit=$?" > "$2/exit.txt"

# A close request right after pointer motion is never slept through.
"$1" 2>"$2/stderr2.txt" &
pid=$!
for _ in $(seq 1 100); do
  sleep 0.2
  "$4" Lumenor 2>/dev/null && break
done
for _ in $(seq 1 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  echo "closed=still running" > "$2/closed.txt"
  kill -TERM "$pid"
fi
wait "$pid"
echo "closed=$?" >> "$2/closed.txt"
INNER

xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh" "$program" "$work" "$data" "$close_window"

fail() { echo "FAIL: $*"; cat "$work/stderr.txt" 2>/dev/null; exit 1; }
[ "$(cat "$work/exit.txt")" = "exit=0" ] || fail "exit status $(cat "$work/exit.txt")"
grep -q '"smoke-1"' "$data/feeds_cache.json" || fail "the feed's articles never arrived"
bright=$(/usr/bin/convert "$work/screen.xwd" -crop 200x30+0+0 -format '%[fx:maxima.r>0.5]' info:)
[ "$bright" = 1 ] || fail "the heading was never drawn"
state="$data/state.json"
grep -Eq '"device_id": "[0-9a-f-]{36}"' "$state" || fail "device_id missing: $(cat "$state")"
grep -q '"dark_mode": true' "$state" || fail "dark_mode not true"
grep -q '"color_theme": "Default"' "$state" || fail "theme not Default"
grep -q '"name": "Smoke"' "$state" || fail "the feed is not in the saved state"
[ "$(wc -c < "$data/analysis_prompt.md")" = 349 ] || fail "prompt file not 349 bytes"
grep -q '^closed=still running' "$work/closed.txt" && fail "a close request after pointer motion left the window open"
[ "$(cat "$work/closed.txt")" = "closed=0" ] || fail "closing the window: $(cat "$work/closed.txt")"
grep -qx 'Ignoring unknown argument: --launched-by-desktop' "$work/stderr.txt" ||
  fail "the launcher's argument was not named on standard error"
grep -q '^OPML import failed: Lumenor is running on ' "$work/import.txt" || fail "import beside the program: $(cat "$work/import.txt")"
grep -qx 'import=1' "$work/import.txt" || fail "import beside the program: $(cat "$work/import.txt")"
grep -q '"Late"' "$state" && fail "the import beside the running program reached the state"
echo "window smoke test passed"
