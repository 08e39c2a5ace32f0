#!/usr/bin/env bash
# Installs the dependencies, builds the device-under-test service alone in build-run (no tests,
# benchmarks or Python module: only the service's target and what it links), and runs it.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ "${SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
bash scripts/build.sh --target vorn-dut build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZELK_BUILD_TESTS=OFF -DZELK_BUILD_BENCH=OFF -DZELK_PYTHON=OFF
echo "vorn-dut: listening on 0.0.0.0:8080 (http://localhost:8080/info), log in /tmp/vorn-server.log"
exec build-run/utils/production/vorn/vorn-dut/vorn-dut
