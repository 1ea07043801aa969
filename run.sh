#!/bin/sh
# Installs what is missing, builds the optimised qx into build/ and runs it
# with the given arguments, e.g. ./run.sh scan /var/www
set -eu
cd "$(dirname "$0")"
./scripts/setup-deps.sh
./scripts/build.sh build Release >&2
exec ./build/qx "$@"
