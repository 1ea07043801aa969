#!/bin/sh
# run_sanitized.sh BUILD_DIR: builds the unit tests of the libraries that
# parse stored or received bytes or own memory, handles, child processes and
# threads (util, model, store, decode, cloud) with ASan+UBSan in BUILD_DIR
# and runs them. QX_SANITIZE_SUITES overrides the list (e.g. add "flow").
# Left out to keep CI short: flow (its parser and analyzers already run
# under ASan+UBSan in the flow fuzz target; its unit tests pass here too),
# and the interpreter, engine, app and end-to-end suites, which run the
# whole product (libyara, libphp in sandboxed children) and would double
# the build; the fuzz targets cover the archive walk and the cache reader.
set -eu
cd "$(dirname "$0")/.."
dir=$1
if [ ! -f "$dir/CMakeCache.txt" ]; then
  # -O1: fast enough to compile and to run; -g for readable reports.
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-O1 -g" \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" -DQX_SANITIZE=ON >/dev/null
fi
suites=${QX_SANITIZE_SUITES:-"util model store decode cloud"}
targets=""
for s in $suites; do targets="$targets ${s}_tests"; done
# shellcheck disable=SC2086
cmake --build "$dir" -j"$(nproc)" --target $targets
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export QX_TEST_BINARY_DIR="$PWD/$dir" QX_TEST_SOURCE_DIR="$PWD" QX_LANG=en-US
status=0
for s in $suites; do
  echo "sanitized: ${s}_tests" >&2
  "$dir/tests/${s}_tests" --gtest_brief=1 || status=1
done
if [ "$status" -ne 0 ]; then
  echo "sanitized: failures above" >&2
  exit 1
fi
