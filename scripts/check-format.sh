#!/bin/sh
# check-format.sh [BASE]: checks C and C++ sources against .clang-format.
#
# With a base commit (the argument, else $QX_FORMAT_BASE), only the lines
# changed since that commit (committed or not, new files included once added
# to git) are checked, so untouched old code never fails the check. Without a
# base, the whole of every file listed in scripts/formatted-files.txt is
# checked: the files known to be formatted, which must stay so. Prints the
# needed changes as a diff and fails when there are any.
set -eu
cd "$(dirname "$0")/.."
base=${1:-${QX_FORMAT_BASE:-}}
# One pinned version: another clang-format formats some constructs differently.
format=clang-format-14
if ! command -v "$format" >/dev/null 2>&1; then
  echo "check-format: $format not found (scripts/setup-deps.sh installs it)" >&2
  exit 1
fi

if [ -n "$base" ]; then
  out=$(git-clang-format-14 --binary "$(command -v "$format")" --style file --diff \
        --extensions c,h,cc,cpp "$base" -- src tests tools bench 2>&1) || true
  case "$out" in
    "" | *"no modified files to format"* | *"did not modify any files"*)
      echo "check-format: lines changed since $base are formatted" >&2
      exit 0 ;;
  esac
  printf '%s\n' "$out"
  echo "check-format: lines changed since $base need formatting (git clang-format $base)" >&2
  exit 1
fi

status=0
count=0
while IFS= read -r f; do
  case "$f" in "" | "#"*) continue ;; esac
  count=$((count + 1))
  if [ ! -f "$f" ]; then
    echo "check-format: $f is listed but missing" >&2
    status=1
    continue
  fi
  if ! "$format" --style=file "$f" | diff -u "$f" - >/dev/null; then
    "$format" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true
    status=1
  fi
done < scripts/formatted-files.txt
if [ "$status" -ne 0 ]; then
  echo "check-format: listed files need formatting ($format -i FILE)" >&2
  exit 1
fi
echo "check-format: $count listed files are formatted" >&2
