#!/usr/bin/env bash
# fuzz.sh [seconds] [target...]: builds the libFuzzer targets (clang 19) and runs each named
# target (all by default) for that many seconds (60 by default), starting from its seeds in the
# tree. New corpus entries and findings go to a work directory outside the tree, one per target:
#   ZELK_FUZZ_WORK  work directory (default /tmp/zelk-fuzz)
#   ZELK_FUZZ_BUILD build directory (default build-fuzz in the tree)
#   ZELK_FUZZ_JOBS  targets run at the same time (default 1)
#   ZELK_FUZZ_RUNS  a number of runs per target in place of the time: the fixed smoke pass of CI
#   CMAKE_BUILD_PARALLEL_LEVEL  build jobs (default: all cores)
#   SKIP_DEPS=1     skip installing the Debian packages of scripts/deps.txt first
# Prints per target the executions and the findings of this run; fails when anything was found.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
case $seconds in
  '' | *[!0-9]*) echo "usage: fuzz.sh [seconds] [target...]"; exit 2 ;;
esac
[ "${SKIP_DEPS:-0}" = 1 ] || bash "$top/scripts/install-deps.sh"
build=${ZELK_FUZZ_BUILD:-$top/build-fuzz}
work=${ZELK_FUZZ_WORK:-/tmp/zelk-fuzz}
jobs=${ZELK_FUZZ_JOBS:-1}
runs=${ZELK_FUZZ_RUNS:-}

# Only the parts whose parsers have targets, without tests or benchmarks.
parts="lib/common;platform/hailort;lib/dornel;lib/sarn;lib/sarn-python;utils/production/vorn/vorn-dut"
parts+=";lib/zelklib;platform/zelk-imaging"
{
  CC=clang-19 CXX=clang++-19 cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZELK_FUZZ=ON -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF "-DZELK_ONLY=$parts" &&
    cmake --build "$build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target zelk-fuzz
} >"$build.log" 2>&1 || { tail -n 40 "$build.log"; echo "fuzz build failed (log: $build.log)"; exit 1; }

declare -A program seeds
order=()
while IFS=$'\t' read -r name exe corpus; do
  [ -n "$name" ] || continue
  program[$name]=$exe
  seeds[$name]=$corpus
  order+=("$name")
done <"$build/fuzz-targets.txt"
if [ $# -gt 0 ]; then
  for t in "$@"; do
    [ -n "${program[$t]:-}" ] || { echo "no fuzz target $t (targets: ${order[*]})"; exit 2; }
  done
  order=("$@")
fi

export G_SLICE=always-malloc
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
if [ -n "$runs" ]; then
  limit=(-runs="$runs" -seed=1)
else
  limit=(-max_total_time="$seconds")
fi

run_one() {
  local t=$1 dir=$work/$1
  mkdir -p "$dir/corpus" "$dir/findings"
  touch "$dir/started"
  "${program[$t]}" "${limit[@]}" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" "${seeds[$t]}" >"$dir/log" 2>&1 || true
}

for t in "${order[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  run_one "$t" &
done
wait

status=0
for t in "${order[@]}"; do
  dir=$work/$t
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
  found=$(find "$dir/findings" -type f -newer "$dir/started" | wc -l)
  # A run that stopped without its final statistics died in a way libFuzzer did not catch.
  if [ -z "$execs" ]; then
    execs=unknown
    found=$((found > 0 ? found : 1))
  fi
  printf '%-28s %12s executions  %d findings\n' "$t" "$execs" "$found"
  if [ "$found" -gt 0 ]; then
    status=1
    grep -m 3 -E 'ERROR: |runtime error|check failed' "$dir/log" | sed 's/^/    /' || true
    find "$dir/findings" -type f -newer "$dir/started" | sed 's/^/    /'
    echo "    log: $dir/log"
  fi
done
exit $status
