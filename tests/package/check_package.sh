#!/usr/bin/env bash
# Checks a built mosset .deb: lintian finds no error, and unpacked into a
# scratch root (dpkg-deb -x) its mosset renders what the build tree's does,
# ffmpeg renders through its frei0r plugins and gegl through its operation.
# Usage: check_package.sh DEB BUILD_MOSSET BUILD_FREI0R_DIR GEGL_SYSTEM_DIR
#                         MODULE_DIR GEGL_DIR [FRONT_END_DEB:FILE...]
# MODULE_DIR, GEGL_DIR and each FILE (a file the front end's own package
# must hold) are as installed, /usr/...
set -euo pipefail
deb=$1 build_mosset=$2 build_frei0r=$3 gegl_system=$4 module_dir=$5 gegl_dir=$6
shift 6
front_end_files=("$@")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
# Pixels of an image as raw RGBA bytes, whatever the PNG encoding.
pixels() { ffmpeg -v error -i "$1" -f rawvideo -pix_fmt rgba -y "$2"; }

# lintian: warnings are reported, errors fail.
lintian --no-tag-display-limit "$deb" > lintian.txt 2>&1 || true
if grep -q '^E: ' lintian.txt; then fail "lintian reports errors:"; grep '^E: ' lintian.txt >&2; fi

dpkg-deb -x "$deb" root

# The main package needs none of the applications' libraries: those go with
# the front ends' own packages, which hold their files and pass lintian too.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libobs libgimp libgtk python3-numpy; do
  case "$depends" in *"$library"*) fail "the main package depends on $library: $depends" ;; esac
done
declare -A checked=()
for entry in "${front_end_files[@]}"; do
  front_end_deb=${entry%%:*} file=${entry#*:}
  if [ -z "${checked[$front_end_deb]:-}" ]; then
    checked[$front_end_deb]=1
    [ -f "$front_end_deb" ] || { fail "no package $front_end_deb"; continue; }
    lintian --no-tag-display-limit "$front_end_deb" > lintian-front.txt 2>&1 || true
    if grep -q '^E: ' lintian-front.txt; then
      fail "lintian reports errors in $front_end_deb:"; grep '^E: ' lintian-front.txt >&2
    fi
    dpkg-deb -f "$front_end_deb" Depends | grep -q "mosset (= " ||
      fail "$front_end_deb does not depend on mosset of its version"
    dpkg-deb -x "$front_end_deb" front-ends
  fi
  [ -e "front-ends$file" ] || fail "$(basename "$front_end_deb") has no $file"
done
mosset=root/usr/bin/mosset
for path in "$mosset" "root$module_dir/libmosset.so" "root$gegl_dir/mosset.so" \
  root/usr/lib/frei0r-1/mosset.so root/usr/lib/frei0r-1/mosset_fx.so \
  root/usr/share/kdenlive/generators/mosset.xml root/usr/share/kdenlive/effects/mosset_fx.xml \
  root/usr/share/man/man1/mosset.1.gz root/usr/share/doc/mosset/copyright \
  root/usr/share/bash-completion/completions/mosset root/usr/share/zsh/vendor-completions/_mosset \
  root/usr/share/shotcut/qml/filters/mosset_fx/meta.qml \
  root/usr/share/shotcut/qml/filters/mosset_fx/ui.qml \
  root/usr/share/mosset/presets/honeycomb.json; do
  [ -e "$path" ] || fail "the package has no ${path#root}"
done

# The unpacked command finds the unpacked module from its own location.
env -u MOSSET_MODULE "$mosset" --version > version.txt 2>&1 || fail "mosset --version: $(cat version.txt)"
grep -q "$scratch/root$module_dir/libmosset.so" version.txt ||
  fail "mosset did not load the unpacked module: $(cat version.txt)"

frame=(render -q --pattern plates-hq --size 37.5 --offset 3.25,-8 --seed 9 --width 160 --height 96)
env -u MOSSET_MODULE "$mosset" "${frame[@]}" -o unpacked.png || fail "unpacked mosset render failed"
env -u MOSSET_MODULE "$build_mosset" "${frame[@]}" -o build.png
cmp -s unpacked.png build.png || fail "the unpacked mosset renders other bytes than the build tree's"

# The unpacked command finds the unpacked presets.
env -u MOSSET_MODULE "$mosset" presets > presets.txt 2>&1 || fail "mosset presets: $(cat presets.txt)"
grep -q '^honeycomb ' presets.txt || fail "mosset presets does not list honeycomb: $(cat presets.txt)"

# --module and MOSSET_MODULE still choose the module.
if MOSSET_MODULE=$scratch/none.so "$mosset" about > /dev/null 2>&1; then
  fail "mosset ignored MOSSET_MODULE"
fi
if "$mosset" --module "$scratch/none.so" about > /dev/null 2>&1; then fail "mosset ignored --module"; fi
MOSSET_MODULE=$scratch/root$module_dir/libmosset.so "$mosset" about > /dev/null ||
  fail "mosset did not take MOSSET_MODULE"

# ffmpeg through the unpacked frei0r plugins gives the build tree's frames.
source_graph="frei0r_src=size=96x64:framerate=25:filter_name=mosset:filter_params=crystals|y"
for plugins in unpacked:root/usr/lib/frei0r-1 build:"$build_frei0r"; do
  FREI0R_PATH=${plugins#*:} ffmpeg -hide_banner -loglevel error -f lavfi -i "$source_graph" \
    -frames:v 2 -pix_fmt rgba -f rawvideo -y "frei0r-${plugins%%:*}.rgba" ||
    fail "ffmpeg with the frei0r plugins of ${plugins#*:} failed"
done
[ -s frei0r-unpacked.rgba ] && cmp -s frei0r-unpacked.rgba frei0r-build.rgba ||
  fail "ffmpeg renders other frames through the unpacked frei0r plugins"

# gegl through the unpacked operation: the frame of the unpacked mosset.
GEGL_PATH=$scratch/root$gegl_dir:$gegl_system gegl -- mosset:pattern pattern=plates-hq size=37.5 \
  offset-x=3.25 offset-y=-8 seed=9 crop width=160 height=96 png-save path=gegl.png bitdepth=8 \
  > gegl.txt 2>&1 || fail "gegl failed: $(cat gegl.txt)"
[ -s gegl.txt ] && fail "gegl printed: $(cat gegl.txt)"
pixels gegl.png gegl.rgba && pixels unpacked.png unpacked.rgba
cmp -s gegl.rgba unpacked.rgba || fail "gegl renders other pixels through the unpacked operation"

[ "$failures" -eq 0 ] && echo "package checks passed"
exit $((failures > 0))
