#!/bin/sh
# Installs what is missing, builds qx and its tests, and runs the whole suite.
set -eu
cd "$(dirname "$0")"
./scripts/setup-deps.sh
./scripts/build.sh build Release
# Fuzz targets (clang, ASan+UBSan) in their own build dir, run briefly.
./tests/fuzz/run_fuzz.sh build-fuzz 30
cd build
ctest --output-on-failure -j2 --timeout 600
# Detection benchmark on ../shared/corpus when it is present (skips with a notice otherwise).
cd ..
./bench/detect.sh
