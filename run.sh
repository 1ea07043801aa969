#!/bin/sh
# Installs what is missing, builds the optimised qx (only the program, not
# the test suite) into build/ and runs it with the given arguments, e.g.
# ./run.sh scan /var/www
set -eu
cd "$(dirname "$0")"
./scripts/setup-deps.sh
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >&2
fi
cmake --build build --target qx -j"$(nproc)" >&2
exec ./build/qx "$@"
