#!/usr/bin/env bash
# Starts the real program twice in a virtual X server, once with a font size
# kept from an earlier run and once without, and checks that the kept size
# is the one drawn: the two windows must differ where the heading and the
# sidebar's first rows are, and the kept size must still be in the state.
# Usage: font_size_smoke.sh LUMENOR
set -euo pipefail
program="$1"
if ! command -v xvfb-run >/dev/null; then
  echo "SKIPPED: xvfb-run is not installed, so the window cannot be started"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
for run in kept chosen; do
  mkdir -p "$work/$run/lumenor"
done
cat > "$work/kept/lumenor/state.json" <<'JSON'
{"feeds": [{"name": "Kept", "url": "http://127.0.0.1:9/kept.xml"}], "ui_scale": 1.5}
JSON
cat > "$work/chosen/lumenor/state.json" <<'JSON'
{"feeds": [{"name": "Kept", "url": "http://127.0.0.1:9/kept.xml"}]}
JSON

cat > "$work/session.sh" <<'INNER'
set -u
for run in kept chosen; do
  XDG_DATA_HOME="$2/$run" "$1" 2>"$2/$run.stderr" &
  pid=$!
  for _ in $(seq 1 150); do
    sleep 0.2
    xwd -root -silent > "$2/$run.xwd" 2>/dev/null || continue
    if [ "$(/usr/bin/convert "$2/$run.xwd" -crop 200x30+0+0 -format '%[fx:maxima.r>0.5]' info: 2>/dev/null)" = 1 ]; then
      break
    fi
  done
  # The frames that follow the first one settle the layout.
  sleep 1
  xwd -root -silent > "$2/$run.xwd"
  kill -TERM "$pid"
  wait "$pid"
  echo "exit=$?" > "$2/$run.exit"
done
INNER

xvfb-run -a -s "-screen 0 1280x800x24" bash "$work/session.sh" "$program" "$work"

fail() { echo "FAIL: $*"; cat "$work"/*.stderr 2>/dev/null; exit 1; }
for run in kept chosen; do
  [ "$(cat "$work/$run.exit")" = "exit=0" ] || fail "$run: exit status $(cat "$work/$run.exit")"
done
crop() { /usr/bin/convert "$work/$1.xwd" -crop 400x160+0+0 "$work/$1.png"; }
crop kept
crop chosen
differing=$(/usr/bin/compare -metric AE "$work/kept.png" "$work/chosen.png" null: 2>&1 || true)
[ "${differing%% *}" -gt 1000 ] 2>/dev/null || fail "the kept font size was not drawn ($differing pixels differ)"
grep -q '"ui_scale": 1.5' "$work/kept/lumenor/state.json" || fail "the kept font size left the state"
echo "font size smoke test passed"
