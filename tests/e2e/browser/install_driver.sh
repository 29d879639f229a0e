#!/bin/sh
# Installs the pinned puppeteer-core into <prefix>/node_modules for the browser cases, once per
# build folder. puppeteer-core brings no browser of its own: the cases drive Debian's chromium.
# Exits 77 (skipped) where chromium or npm is missing; the cases then skip as well.
#
#   install_driver.sh <prefix> <version>
set -eu
prefix=$1
version=$2
if ! command -v chromium >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  echo "SKIPPED: the browser cases need chromium and npm (scripts/install-deps installs both)"
  exit 77
fi
installed=$prefix/node_modules/puppeteer-core/package.json
if [ -f "$installed" ] && grep -q "\"version\": \"$version\"" "$installed"; then
  echo "puppeteer-core $version is installed in $prefix"
  exit 0
fi
mkdir -p "$prefix"
exec npm install --prefix "$prefix" --no-audit --no-fund --no-save --loglevel=error "puppeteer-core@$version"
