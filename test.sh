#!/bin/sh
# Installs what is missing, builds qx and its tests, and runs the whole suite.
# QX_FORMAT_BASE=<commit> checks the formatting of the lines changed since that
# commit instead of the list of formatted files.
set -eu
cd "$(dirname "$0")"
./scripts/setup-deps.sh
./scripts/check-format.sh
./scripts/build.sh build Release
# Fuzz targets (clang, ASan+UBSan) in their own build dir, run briefly.
./tests/fuzz/run_fuzz.sh build-fuzz 20
# The unit tests of the libraries that parse untrusted bytes or own memory and
# handles, once under ASan+UBSan in their own build dir.
./tests/run_sanitized.sh build-asan
cd build
ctest --output-on-failure -j2 --timeout 600
# Detection benchmark on ../shared/corpus when it is present (skips with a notice otherwise).
cd ..
./bench/detect.sh
