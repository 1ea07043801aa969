#!/bin/sh
# Installs every Debian package qx needs to build and test. Idempotent: does
# nothing when all are present, runs apt-get update once otherwise.
set -eu

PACKAGES="
build-essential
cmake
pkg-config
git
ca-certificates
libgtest-dev
libgmock-dev
libyara-dev
yara
libsqlite3-dev
sqlite3
libphp8.2-embed
libseccomp-dev
php8.2-dev
zlib1g-dev
libbz2-dev
libssl-dev
libcurl4-openssl-dev
liblmdb-dev
lmdb-utils
libyaml-cpp-dev
nlohmann-json3-dev
libzip-dev
libtree-sitter-dev
libspdlog-dev
libfmt-dev
libfuzzy-dev
libdw-dev
libcpp-httplib-dev
bsdiff
python3
python3-jsonschema
openssl
clang
clang-format-14
libclang-rt-14-dev
"

missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done

if [ -n "$missing" ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "setup: missing packages:$missing (run as root to install)" >&2
    exit 1
  fi
  echo "setup: installing$missing" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  # shellcheck disable=SC2086
  apt-get install -y -q --no-install-recommends $missing >&2
fi
