#!/usr/bin/env bash
# Runs the preview page's browser test: installs playwright-core from the
# lock file into WORK_DIR (once; the browser is Debian's chromium, never a
# download) and runs the test there.
# Usage: run_browser_test.sh MOSSET_BINARY WORK_DIR [PYTHON_PACKAGE_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")/browser" && pwd)
export MOSSET_BINARY=$(realpath "$1")
work=$2
if [ -n "${3:-}" ]; then export MOSSET_PYTHON_PATH=$(realpath "$3"); fi
for program in node npm chromium; do
  if ! command -v "$program" >/dev/null; then
    echo "the browser test needs $program: scripts/install-deps.sh test" >&2
    exit 1
  fi
done
mkdir -p "$work"
cp "$here/package.json" "$here/package-lock.json" "$here/preview_page.test.mjs" "$work/"
cd "$work"
if ! cmp -s package-lock.json node_modules/.installed-lock.json; then
  npm ci --no-audit --no-fund --ignore-scripts --prefer-offline --loglevel=error
  cp package-lock.json node_modules/.installed-lock.json
fi
exec node preview_page.test.mjs
