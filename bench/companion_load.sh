#!/usr/bin/env bash
# The companion load benchmark against a baseline in the same run.
# Usage: bench/companion_load.sh BUILD_DIR [REF] [REPETITIONS]
# Builds lumenor-companion of REF (default main) from `git archive` in a
# temporary folder, then runs BUILD_DIR/bench/companion_load_bench with it as
# the baseline, REPETITIONS times (default 3), and prints the medians and the
# machine's load.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:?usage: bench/companion_load.sh BUILD_DIR [REF] [REPETITIONS]}
ref=${2:-main}
repetitions=${3:-3}

baseline=$(mktemp -d /tmp/companion-baseline-XXXXXX)
trap 'rm -rf "$baseline"' EXIT
git archive "$ref" | tar -x -C "$baseline"
launcher=()
if command -v ccache >/dev/null 2>&1; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S "$baseline" -B "$baseline/build" -G Ninja -DLUMENOR_BUILD_BENCH=OFF "${launcher[@]}" >/dev/null
ninja -C "$baseline/build" -j6 lumenor-companion >/dev/null
ninja -C "$build_dir" -j6 companion_load_bench >/dev/null

echo "baseline: $ref ($(git rev-parse --short "$ref")); load before: $(cat /proc/loadavg)"
LUMENOR_BASELINE_COMPANION="$baseline/build/lumenor-companion" \
  "$build_dir/bench/companion_load_bench" --benchmark_repetitions="$repetitions" \
  --benchmark_report_aggregates_only=true --benchmark_display_aggregates_only=true 2>&1 | grep -v "_mean\|_stddev\|_cv"
echo "load after: $(cat /proc/loadavg)"
