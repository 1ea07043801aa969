#!/bin/sh
# package_test.sh BUILD_DIR SOURCE_DIR: builds the Debian package from the
# build tree with cpack, checks its contents, unpacks it with dpkg -x into a
# temporary root and runs the installed qx there: data and state under
# <root>/var/lib/qx, settings from <root>/etc/qx, nothing beside the binary.
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 || {
  cat "$tmp/cpack.log" >&2
  fail "cpack"
}
deb=$(ls "$tmp"/pkg/qx_*_amd64.deb) || fail "no package built"

dpkg-deb -f "$deb" Package Version Architecture Section >"$tmp/fields"
grep -qx 'Package: qx' "$tmp/fields" || fail "package name"
grep -qx 'Version: 1.8.3' "$tmp/fields" || fail "version"
grep -qx 'Architecture: amd64' "$tmp/fields" || fail "architecture"
dpkg-deb -f "$deb" Depends | grep -q 'libc6' || fail "shared-library dependencies missing"

dpkg-deb -c "$deb" | awk '{print $1, $6}' >"$tmp/contents"
for entry in "-rwxr-xr-x ./usr/bin/qx" "-rw-r--r-- ./etc/qx/qx.yml" "drwxr-x--- ./var/lib/qx/" \
    "-rw-r--r-- ./lib/systemd/system/qx-scan.service" "-rw-r--r-- ./lib/systemd/system/qx-scan.timer" \
    "-rw-r--r-- ./usr/share/man/man1/qx.1.gz" "-rw-r--r-- ./usr/share/doc/qx/copyright"; do
  grep -qxF -- "$entry" "$tmp/contents" || {
    cat "$tmp/contents" >&2
    fail "missing or wrong mode: $entry"
  }
done
dpkg-deb -e "$deb" "$tmp/control"
grep -qx '/etc/qx/qx.yml' "$tmp/control/conffiles" || fail "qx.yml is not a conffile"
# The timer stays off until the administrator enables it.
[ ! -e "$tmp/control/postinst" ] || ! grep -q 'enable' "$tmp/control/postinst" || fail "postinst enables units"
dpkg-deb -c "$deb" | grep -q 'etc/systemd/system' && fail "units enabled in the package"
grep -qx 'ExecStart=/usr/bin/qx scan -incremental -quiet -syslog -nice /var/www' \
  "$src/packaging/qx-scan.service" || fail "service command"

root="$tmp/root"
dpkg -x "$deb" "$root"
qx="$root/usr/bin/qx"
"$qx" --version | grep -q '^qx 1\.8\.3 qx#linux-amd64\.' || fail "--version"
zcat "$root/usr/share/man/man1/qx.1.gz" | grep -q '^\.TH QX 1' || fail "man page"

mkdir -p "$tmp/www/up" "$tmp/www/cache"
printf '<?php @eval($_POST["cmd"]); ?>' >"$tmp/www/up/shell.php"
printf '<?php @eval($_POST["cmd"]); ?>' >"$tmp/www/cache/old.php"
printf '<?php echo 1; ?>' >"$tmp/www/index.php"
printf 'exclude_paths:\n  - "*/cache/*"\n' >>"$root/etc/qx/qx.yml"
cp "$root/etc/qx/qx.yml" "$tmp/qx.yml.before"
status=0
(cd "$tmp" && QX_LANG=en-US QX_CLOUD_DOMAIN=http://127.0.0.1:1 \
  "$qx" scan -quiet -exit-code -incremental -json "$tmp/r.json" "$tmp/www" >"$tmp/out" 2>"$tmp/err") || status=$?
[ "$status" = 3 ] || {
  cat "$tmp/out" "$tmp/err" >&2
  fail "scan status $status, wanted 3"
}
grep -q "^black  *$tmp/www/up/shell.php " "$tmp/out" || fail "finding line"
grep -q "old.php" "$tmp/out" && fail "exclude_paths of /etc/qx/qx.yml not applied"
for f in data.db result.csv incremental.db; do
  [ -f "$root/var/lib/qx/$f" ] || fail "$f not under var/lib/qx"
done
[ -z "$(ls "$root/usr/bin" | grep -v '^qx$')" ] || fail "files written beside the binary"
cmp -s "$tmp/qx.yml.before" "$root/etc/qx/qx.yml" || fail "qx.yml rewritten"
grep -q '"type":"summary"' "$tmp/r.json" || fail "json summary"
echo "package ok: $(basename "$deb")"
