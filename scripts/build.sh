#!/bin/sh
# build.sh DIR TYPE [cmake args...]: configures (once) and builds into DIR.
set -eu
dir=$1
type=$2
shift 2
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE="$type" "$@"
fi
cmake --build "$dir" -j"$(nproc)"
