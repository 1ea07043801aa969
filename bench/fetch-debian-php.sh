#!/usr/bin/env bash
# Unpacks PHP frameworks, libraries and applications, and a few JSP/ASP.NET example sites, from
# Debian's archive into DIR, for the wider false-positive run (not part of CI). Packages
# missing from the archive are skipped.
# Usage: bench/fetch-debian-php.sh DIR
#   then: python3 bench/detect.py --benign DIR ...
set -euo pipefail
dest=$(realpath -m "${1:?usage: fetch-debian-php.sh DIR}")
pkgs=(
  # Symfony components (HttpFoundation's Request is in every Symfony, Laravel and Drupal site)
  php-symfony-http-foundation php-symfony-http-kernel php-symfony-console php-symfony-routing
  php-symfony-process php-symfony-form php-symfony-validator php-symfony-dependency-injection
  php-symfony-security-http php-symfony-security-core php-symfony-framework-bundle
  php-symfony-var-dumper php-symfony-serializer php-symfony-twig-bridge php-symfony-mime
  php-symfony-mailer php-symfony-http-client
  # Laravel (the Illuminate components) and other libraries
  php-laravel-framework php-twig php-guzzlehttp-guzzle php-monolog php-doctrine-dbal
  php-doctrine-orm php-league-flysystem php-league-commonmark php-laminas-code php-slim
  php-slim-psr7 php-sabre-dav php-htmlpurifier php-tcpdf php-getid3 smarty4 php-pear
  php-horde-core php-phpseclib php-nikic-fast-route composer phpunit
  # Applications
  mediawiki dokuwiki roundcube-core tt-rss icingaweb2 icinga-php-library cacti
  zabbix-frontend-php nagvis postfixadmin gosa adminer
  # JSP and ASP.NET pages, for the rules of those languages
  tomcat10-examples tomcat10-docs asp.net-examples mono-xsp4-base
)
mkdir -p "$dest"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
# One query for all: the packages that have a candidate version.
mapfile -t have < <(apt-cache policy "${pkgs[@]}" 2>/dev/null |
  awk '/^[^ ].*:$/ {p = substr($0, 1, length($0) - 1)} /Candidate:/ && $2 != "(none)" {print p}')
for p in "${pkgs[@]}"; do
  [[ " ${have[*]} " == *" $p "* ]] || echo "skipped (not in the archive): $p" >&2
done
if ! apt-get download "${have[@]}" >/dev/null 2>&1; then
  apt-get update >/dev/null
  apt-get download "${have[@]}" >/dev/null
fi
total=0
for deb in ./*.deb; do
  name=$(dpkg-deb -f "$deb" Package)
  rm -rf "${dest:?}/$name"
  mkdir -p "$dest/$name"
  dpkg-deb -x "$deb" "$dest/$name"
  n=$(find "$dest/$name" -type f | wc -l)
  php=$(find "$dest/$name" -type f -name '*.php' | wc -l)
  total=$((total + n))
  printf '%s\t%s\t%s files\t%s .php\n' "$name" "$(dpkg-deb -f "$deb" Version)" "$n" "$php"
done
printf 'packages: %d, files: %d\n' "$(ls ./*.deb | wc -l)" "$total"
