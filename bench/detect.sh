#!/bin/sh
# Detection benchmark with the targets of the rule set: scans ../shared/corpus (shells, benign-asp
# and benign-more) and the benign Debian applications with build/qx and fails when a target is
# missed. The shell targets apply to the scan without the fuzzy-hash list (what holds on shells
# in no list). The applications are fetched once into BUILD/benign (Debian archive, via the
# corpus's fetch-benign.sh); benign-more.tar.xz is unpacked once into BUILD/benign-more.
# Without the corpus it prints a notice and succeeds.
# Usage: bench/detect.sh [extra detect.py options]   (QX_DETECT_BUILD: build dir, default build)
set -eu
cd "$(dirname "$0")/.."
corpus=../shared/corpus
build=${QX_DETECT_BUILD:-build}
benign=$(pwd)/$build/benign
if [ ! -d "$corpus/webshells" ] || [ ! -f "$corpus/malicious.tsv" ]; then
  echo "detect: no labelled corpus at $corpus, detection benchmark skipped"
  exit 0
fi
if [ ! -d "$benign/wordpress" ]; then
  if ! "$corpus/fetch-benign.sh" "$benign" >/dev/null 2>&1 || [ ! -d "$benign/wordpress" ]; then
    rm -rf "$benign"
    echo "detect: cannot fetch the benign applications into $benign, detection benchmark skipped"
    exit 0
  fi
fi
more=$(pwd)/$build/benign-more
if [ ! -d "$more/cms-php" ] && [ -f "$corpus/benign-more.tar.xz" ]; then
  rm -rf "$more"
  tar xJf "$corpus/benign-more.tar.xz" -C "$build" || rm -rf "$more"
fi
extra=""
[ -d "$more/cms-php" ] && extra="--benign $more"
# shellcheck disable=SC2086
exec python3 bench/detect.py --qx "$build/qx" --corpus "$corpus" \
  --benign "$benign" --benign "$corpus/benign-asp" $extra \
  --known-bad bench/benign_known_bad.tsv \
  --min-found php=96 --min-found asp=89 --min-found aspx=91 --min-found jsp=94 --min-black 90 \
  --max-benign-black 0 --max-benign-suspicious 3 "$@"
