#!/usr/bin/env bash
# Installs the dependencies, builds, and runs the device-under-test service.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
[ "${SKIP_DEPS:-0}" = 1 ] || bash scripts/install-deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
bin=build/utils/production/vorn/vorn-dut/vorn-dut
if [ -x "$bin" ]; then
  exec "$bin"
fi
echo "vorn-dut is not part of this build yet; the libraries were built." >&2
