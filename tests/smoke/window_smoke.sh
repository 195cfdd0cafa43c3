#!/usr/bin/env bash
# Starts the real program in a virtual X server, checks that its window shows
# up and draws, closes it the way a session logout would, and checks what the
# program left in its data folder.
set -euo pipefail
program="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME="$work/data"
# Leaks inside the GL driver and X libraries are not the program's.
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"

cat > "$work/session.sh" <<'INNER'
set -u
"$1" 2>"$2/stderr.txt" &
pid=$!
for _ in $(seq 1 100); do
  sleep 0.2
  xwd -root -silent > "$2/screen.xwd" 2>/dev/null || continue
  # The dark interface paints the whole screen; an empty X root is black or grey.
  if [ "$(/usr/bin/convert "$2/screen.xwd" -crop 200x30+0+0 -format '%[fx:maxima.r>0.5]' info: 2>/dev/null)" = 1 ]; then
    break
  fi
done
kill -0 "$pid" || { echo "program exited early"; cat "$2/stderr.txt"; exit 1; }
kill -TERM "$pid"
wait "$pid"
echo "exit=$?" > "$2/exit.txt"
INNER

xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh" "$program" "$work"

fail() { echo "FAIL: $*"; cat "$work/stderr.txt" 2>/dev/null; exit 1; }
[ "$(cat "$work/exit.txt")" = "exit=0" ] || fail "exit status $(cat "$work/exit.txt")"
bright=$(/usr/bin/convert "$work/screen.xwd" -crop 200x30+0+0 -format '%[fx:maxima.r>0.5]' info:)
[ "$bright" = 1 ] || fail "the heading was never drawn"
state="$XDG_DATA_HOME/lumenor/state.json"
[ -f "$state" ] || fail "no state.json written at close"
grep -Eq '"device_id": "[0-9a-f-]{36}"' "$state" || fail "device_id missing: $(cat "$state")"
grep -q '"dark_mode": true' "$state" || fail "dark_mode not true"
grep -q '"color_theme": "Default"' "$state" || fail "theme not Default"
[ "$(wc -c < "$XDG_DATA_HOME/lumenor/analysis_prompt.md")" = 349 ] || fail "prompt file not 349 bytes"
echo "window smoke test passed"
