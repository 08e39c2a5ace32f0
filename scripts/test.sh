#!/usr/bin/env bash
# Installs the dependencies, checks the layout of every C and C++ file, then builds and runs the
# whole suite twice (a normal build and an AddressSanitizer + UBSan build, both with the Python
# module required), and gives every fuzz target a short fixed smoke pass.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ "${SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
jobs=$(nproc)
status=0

bash scripts/check-format.sh || status=1

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELK_WERROR=ON -DZELK_PYTHON=ON
ctest --test-dir build --output-on-failure -j "$jobs" --timeout 300 || status=1

bash scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DZELK_SANITIZE=ON -DZELK_WERROR=ON -DZELK_PYTHON=ON
G_SLICE=always-malloc ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" --timeout 600 || status=1

# A fixed number of runs from the seeds, not a timed test: a crash or a failed check fails CI.
rm -rf build-fuzz/smoke
SKIP_DEPS=1 ZELK_FUZZ_BUILD="$top/build-fuzz" ZELK_FUZZ_WORK="$top/build-fuzz/smoke" ZELK_FUZZ_RUNS=20000 ZELK_FUZZ_JOBS="$jobs" \
  bash scripts/fuzz.sh || status=1

exit $status
