#!/bin/sh
# build.sh DIR TYPE [cmake args...]: configures (once) and builds into DIR.
# Warnings in our own code fail the build (QX_WERROR), as in CI; a later
# -DQX_WERROR=OFF among the arguments turns that off.
set -eu
dir=$1
type=$2
shift 2
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" -DQX_WERROR=ON "$@"
fi
cmake --build "$dir" -j"$(nproc)"
