#!/usr/bin/env bash
# build.sh [--target T]... DIR [cmake args...]: configures (once) and builds the tree in DIR, all
# of it or only the named targets and what they need, with CMAKE_BUILD_PARALLEL_LEVEL jobs
# (default: the number of processors).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
targets=()
while [ "${1:-}" = --target ]; do
  [ $# -ge 3 ] || { echo "usage: build.sh [--target T]... DIR [cmake args...]" >&2; exit 2; }
  targets+=(--target "$2")
  shift 2
done
[ $# -ge 1 ] || { echo "usage: build.sh [--target T]... DIR [cmake args...]" >&2; exit 2; }
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" "${targets[@]}"
