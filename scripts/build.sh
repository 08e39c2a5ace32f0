#!/usr/bin/env bash
# build.sh DIR [cmake args...]: configures (once) and builds the tree in DIR.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
dir=$1; shift
cmake -S "$top" -B "$dir" -G Ninja "$@"
cmake --build "$dir" -j "$(nproc)"
