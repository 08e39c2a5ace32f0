#!/usr/bin/env bash
# load-vorn-dut.sh [--seconds N] [--clients N] [--slow N] [--threads N]: a load run of the real
# vorn-dut in private namespaces over fixture boards (root, as its black-box tests). Builds
# bench/vorn_load and the service in the build directory (ZELK_BUILD_DIR, default build), runs
# it, and exits with its status: 0 when every reply parsed and the service's threads and
# descriptors came back to where they started. Not a timed test: run it by hand.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build=${ZELK_BUILD_DIR:-build}
[ "${SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
bash scripts/build.sh --target vorn_load "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_BUILD_BENCH=ON
if [ "$(id -u)" != 0 ]; then
  echo "load-vorn-dut: needs root for the private namespaces" >&2
  exit 2
fi
exec "$build/bench/vorn_load" "$@"
