#!/usr/bin/env bash
# check-format.sh [--fix] [file...]: checks that every tracked C and C++ file (or the named files)
# is laid out as its nearest .clang-format says, with the one clang-format the tree is held to
# (clang-format-19, from scripts/deps.txt); --fix reformats them in place instead.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
format=clang-format-19
fix=0
if [ "${1:-}" = --fix ]; then
  fix=1
  shift
fi
command -v "$format" >/dev/null || { echo "check-format: $format is missing (bash scripts/install-deps.sh)" >&2; exit 2; }

files=()
for file in "$@"; do
  files+=("$(realpath -m -- "$file")")
done
cd "$top"
if [ ${#files[@]} = 0 ]; then
  mapfile -d '' files < <(git ls-files -z -- '*.c' '*.h' '*.cc' '*.cpp' '*.cxx' '*.hh' '*.hpp' '*.hxx')
fi
[ ${#files[@]} -gt 0 ] || { echo "check-format: no C or C++ files found" >&2; exit 2; }

if [ $fix = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 64 "$format" -i
  echo "check-format: $format formatted ${#files[@]} files"
  exit 0
fi

# Every style file must be one this clang-format reads (an option it does not know fails here).
while IFS= read -r style; do
  "$format" --dump-config --assume-filename="$(dirname "$style")/check.cpp" >/dev/null ||
    { echo "check-format: $format cannot read $style" >&2; exit 2; }
done < <(git ls-files -- '.clang-format' '*/.clang-format')

# One diagnostic per misplaced token: list each file once.
rc=0
report=$(printf '%s\0' "${files[@]}" | xargs -0 -n 64 "$format" --dry-run -Werror 2>&1) || rc=$?
mapfile -t bad < <(printf '%s\n' "$report" |
  sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted \[-Wclang-format-violations\]$/\1/p' |
  sort -u)
if [ $rc != 0 ] && [ ${#bad[@]} = 0 ]; then
  printf '%s\n' "$report" | tail -n 20 >&2
  echo "check-format: $format failed ($rc)" >&2
  exit 2
fi
if [ ${#bad[@]} -gt 0 ]; then
  printf '  %s\n' "${bad[@]}"
  echo "check-format: ${#bad[@]} of ${#files[@]} files are not laid out as $format lays them out;" \
    "bash scripts/check-format.sh --fix reformats them"
  exit 1
fi
echo "check-format: all ${#files[@]} files are laid out as $format lays them out"
