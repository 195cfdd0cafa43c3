#!/usr/bin/env bash
# Runs the start-up benchmark several times under a virtual X server with an
# empty data folder and with a generated cache of ARTICLES articles in 30
# feeds, and prints the medians, beside those of a bare window cleared once
# (bench/bare_window, built next to it): the machine's floor at that moment.
# With --library FILE every size runs a second time with FILE as the data
# folder's library.db (a row marked +lib), in the same run.
# Usage: startup.sh STARTUP_BENCH [ARTICLES...] [-n RUNS] [--library FILE]
set -euo pipefail
bench="$1"; shift
runs=7
sizes=()
library=""
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    --library) library="$2"; shift 2 ;;
    *) sizes+=("$1"); shift ;;
  esac
done
[ ${#sizes[@]} -gt 0 ] || sizes=(0 100 5000 20000)
here=$(cd "$(dirname "$0")" && pwd)
gen="$here/../../shared/tools/gen_feeds.py"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

echo "load: $(uptime | sed 's/.*load average: //')"
# The floor: a bare window with the same context, cleared once, in this run.
bare=0
if [ -x "$(dirname "$bench")/bare_window" ]; then
  for _ in $(seq 1 "$runs"); do
    xvfb-run -a -s "-screen 0 1280x800x24" "$(dirname "$bench")/bare_window" >> "$work/runs-bare" 2>/dev/null
  done
  bare=$(median < "$work/runs-bare")
  echo "bare window, first frame: $bare ms"
fi
printf '%8s %14s %8s %12s %10s %12s %10s %8s %8s\n' articles first_frame_ms /bare shown_ms peak_MiB steady_MiB cache_MiB peak/x steady/x
variants=("")
[ -z "$library" ] || variants+=("+lib")
for n in "${sizes[@]}"; do
for variant in "${variants[@]}"; do
  data="$work/data-$n/lumenor"
  rm -f "$data/library.db" "$data/library.db-wal" "$data/library.db-shm"
  mkdir -p "$data"
  if [ "$n" -gt 0 ]; then
    python3 "$gen" --format cache --feeds 30 --items "$n" -o "$data/feeds_cache.json"
    # Subscribe to every cached URL; the first feed is selected.
    python3 - "$data" <<'PY'
import json, sys
data = sys.argv[1]
urls = list(json.load(open(data + "/feeds_cache.json")).keys())
feeds = [{"name": "Feed %d" % i, "url": u} for i, u in enumerate(urls)]
json.dump({"feeds": feeds, "selected_feed": 0, "device_id": ""}, open(data + "/state.json", "w"))
PY
  fi
  if [ -n "$variant" ]; then cp "$library" "$data/library.db"; fi
  : > "$work/runs-$n"
  for _ in $(seq 1 "$runs"); do
    # No fetch leaves the machine: the cached feeds are served from nowhere.
    XDG_DATA_HOME="$work/data-$n" xvfb-run -a -s "-screen 0 1280x800x24" "$bench" >> "$work/runs-$n" 2>/dev/null
  done
  col() { awk -v c="$1" '{print $c}' "$work/runs-$n" | median; }
  first=$(col 1); shown=$(col 2); peak=$(col 3); steady=$(col 4); bytes=$(col 5)
  awk -v n="$n$variant" -v f="$first" -v s="$shown" -v p="$peak" -v r="$steady" -v b="$bytes" -v w="$bare" 'BEGIN {
    cache = b / 1048576
    printf "%8s %14.1f %8s %12.1f %10.1f %12.1f %10.1f %8s %8s\n", n, f, (w > 0 ? sprintf("%.2f", f / w) : "-"),
      s, p / 1024, r / 1024, cache,
      (b > 0 ? sprintf("%.2f", p * 1024 / b) : "-"), (b > 0 ? sprintf("%.2f", r * 1024 / b) : "-")
  }'
done
done
