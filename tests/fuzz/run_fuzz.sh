#!/bin/sh
# run_fuzz.sh BUILD_DIR SECONDS: builds the fuzz targets with clang under
# ASan+UBSan in BUILD_DIR and runs each for SECONDS over its seed corpus.
set -eu
cd "$(dirname "$0")/../.."
dir=$1
seconds=$2
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQX_FUZZ=ON -DQX_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$dir" -j"$(nproc)" --target asp_decode_fuzz archive_walk_fuzz bspatch_fuzz cloud_answer_fuzz \
  cache_reader_fuzz flow_fuzz
for target in asp_decode archive_walk bspatch cloud_answer cache_reader flow; do
  work=$(mktemp -d)
  echo "fuzz: $target for ${seconds}s" >&2
  # New inputs go to the scratch corpus; the seeds stay as they are.
  status=0
  "$dir/tests/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 "$work" "tests/fuzz/${target}_corpus" >"$work.log" 2>&1 || status=$?
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work.log" >&2
    rm -rf "$work" "$work.log"
    echo "fuzz: $target failed" >&2
    exit 1
  fi
  grep -E "stat::number_of_executed_units|Done [0-9]+ runs" "$work.log" >&2 || true
  rm -rf "$work" "$work.log"
done
