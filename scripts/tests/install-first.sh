#!/usr/bin/env bash
# Every script a fresh machine starts with installs the packages of scripts/deps.txt before it
# builds anything, and skips that with SKIP_DEPS=1. Stand-ins for apt-get, sudo and cmake (first on
# PATH) record their calls; the stand-in install fails, so no script gets past it, and the
# stand-in cmake fails, so none builds.
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
calls=$work/calls

standin() {
  printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/bin/$1"
  chmod +x "$work/bin/$1"
}
standin apt-get "echo \"apt-get \$*\" >>'$calls'; [ \"\$1\" = update ] || exit 7"
standin sudo 'exec "$@"'
standin cmake "echo cmake >>'$calls'; exit 9"
standin clang-format-19 'exit 0'

packages=$(grep -v '^\s*#' "$top/scripts/deps.txt" | sed '/^\s*$/d' | tr '\n' ' ')
expected_install="apt-get update
apt-get install -y ${packages% }"

failures=0
check() {
  local script=$1 skip=$2 expected=$3
  rm -f "$calls"
  env -u SKIP_DEPS ${skip:+SKIP_DEPS=$skip} PATH="$work/bin:$PATH" ZELK_FUZZ_BUILD="$work/fuzz" \
    ZELK_BUILD_DIR="$work/build" bash "$top/scripts/$script" >"$work/out" 2>&1 </dev/null
  local status=$? got
  got=$(cat "$calls" 2>/dev/null)
  if [ "$got" != "$expected" ] || [ $status = 0 ]; then
    failures=$((failures + 1))
    printf 'FAIL %s (SKIP_DEPS=%s): status %s, calls:\n%s\nexpected:\n%s\noutput:\n' \
      "$script" "${skip:-unset}" "$status" "$got" "$expected"
    tail -n 5 "$work/out"
  else
    printf 'ok   %s (SKIP_DEPS=%s)\n' "$script" "${skip:-unset}"
  fi
}

for script in run-vorn-dut.sh test.sh fuzz.sh load-vorn-dut.sh; do
  check "$script" "" "$expected_install"
  check "$script" 1 cmake
done
echo "$((8 - failures)) passed, $failures failed"
[ $failures = 0 ]
