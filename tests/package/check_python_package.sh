#!/usr/bin/env bash
# Checks a built python3-mosset .deb: lintian finds no error; unpacked with
# the mosset package into a scratch root, Python imports the package, which
# loads the unpacked module and renders the frame the build's command does;
# the Blender add-on is where Blender looks for system add-ons.
# Usage: check_python_package.sh MOSSET_DEB PYTHON_DEB BUILD_MOSSET PYTHON
#                                MODULE_DIR PYTHON_DIR ADDONS_DIR (as installed)
set -euo pipefail
mosset_deb=$1 python_deb=$2 build_mosset=$3 python=$4 module_dir=$5 python_dir=$6 addons_dir=$7

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

lintian --no-tag-display-limit "$python_deb" > lintian.txt 2>&1 || true
if grep -q '^E: ' lintian.txt; then fail "lintian reports errors:"; grep '^E: ' lintian.txt >&2; fi
dpkg-deb -f "$python_deb" Depends | grep -q 'python3-numpy' || fail "python3-mosset needs no numpy"
if dpkg-deb -f "$mosset_deb" Depends | grep -q 'python'; then
  fail "the mosset package depends on Python: $(dpkg-deb -f "$mosset_deb" Depends)"
fi
if dpkg-deb -c "$mosset_deb" | grep -q 'python\|blender'; then
  fail "the mosset package holds Python files"
fi

dpkg-deb -x "$mosset_deb" root
dpkg-deb -x "$python_deb" root
[ -f "root$addons_dir/mosset_texture/__init__.py" ] || fail "the package has no Blender add-on"

"$build_mosset" render -q --pattern crystals-hq --size 21 --width 97 --height 55 -o build.png
env -u MOSSET_MODULE PYTHONPATH="root$python_dir" PYTHONDONTWRITEBYTECODE=1 "$python" - \
  "$scratch/root$module_dir/libmosset.so" <<'PY' || fail "the unpacked package did not render"
import subprocess, sys
import mosset
renderer = mosset.Renderer()
assert renderer.module_path == sys.argv[1], renderer.module_path
frame = renderer.render(pattern="crystals-hq", size=21, width=97, height=55)
# The command's PNG decoded by ffmpeg, byte for byte.
expected = subprocess.run(["ffmpeg", "-v", "error", "-i", "build.png", "-f", "rawvideo",
                           "-pix_fmt", "rgba", "-"], capture_output=True, check=True).stdout
assert frame.tobytes() == expected, "other bytes than the command's"
PY

[ "$failures" -eq 0 ] || exit 1
echo "python3-mosset: all checks passed"
