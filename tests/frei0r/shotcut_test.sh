#!/bin/sh
# Shotcut's filter description as Shotcut uses it. A project in Shotcut's
# format, its clip carrying the filter with the values ui.qml sets on a new
# filter (the pattern changed to a mosaic), renders through melt to the
# pixels of `mosset render --input`; and Shotcut itself, under Xvfb with the
# files in a private tree, adds the filter and opens the project.
#
# Usage: shotcut_test.sh MOSSET SHOTCUT_DIR FREI0R_DIR
set -eu
mosset=$1 files=$2 plugins=$3
for program in melt ffmpeg shotcut xvfb-run; do
  command -v "$program" > /dev/null || { echo "$program is not installed"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
"$mosset" render -q --width 1366 --height 768 --pattern crystals --size 90 -o clip.png

# ui.qml's values for a new filter, as the project's properties.
properties=$(sed -n "s/^ *filter.set('\([^']*\)', '*\([^')]*\)'*);$/      <property name=\"\1\">\2<\/property>/p" \
  "$files/mosset_fx/ui.qml" | sed 's|name="pattern">bubbles<|name="pattern">crystallize-hq<|')
[ -n "$properties" ] || { echo "FAIL: no defaults in ui.qml"; exit 1; }
cat > project.mlt <<XML
<?xml version="1.0" standalone="no"?>
<mlt LC_NUMERIC="C" version="7.12.0" title="Shotcut version 22.12.21" producer="main_bin">
  <profile description="automatic" width="1366" height="768" progressive="1" sample_aspect_num="1"
    sample_aspect_den="1" display_aspect_num="683" display_aspect_den="384" frame_rate_num="25"
    frame_rate_den="1" colorspace="709"/>
  <playlist id="main_bin"><property name="xml_retain">1</property></playlist>
  <producer id="black" in="00:00:00.000" out="00:00:00.960">
    <property name="length">00:00:01.000</property>
    <property name="resource">0</property>
    <property name="mlt_service">color</property>
    <property name="mlt_image_format">rgba</property>
  </producer>
  <playlist id="background"><entry producer="black" in="00:00:00.000" out="00:00:00.960"/></playlist>
  <producer id="producer0" in="00:00:00.000" out="00:00:00.960">
    <property name="length">00:00:01.000</property>
    <property name="resource">clip.png</property>
    <property name="mlt_service">qimage</property>
    <filter id="filter0" out="00:00:00.960">
      <property name="mlt_service">frei0r.mosset_fx</property>
      <property name="shotcut:filter">mosset_fx</property>
$properties
    </filter>
  </producer>
  <playlist id="playlist0">
    <property name="shotcut:video">1</property>
    <property name="shotcut:name">V1</property>
    <entry producer="producer0" in="00:00:00.000" out="00:00:00.960"/>
  </playlist>
  <tractor id="tractor0" title="Shotcut version 22.12.21" in="00:00:00.000" out="00:00:00.960">
    <property name="shotcut">1</property>
    <track producer="background"/>
    <track producer="playlist0"/>
    <transition id="transition0">
      <property name="a_track">0</property>
      <property name="b_track">1</property>
      <property name="mlt_service">qtblend</property>
      <property name="always_active">1</property>
    </transition>
  </tractor>
</mlt>
XML

FREI0R_PATH=$plugins melt -silent -quiet project.mlt out=0 -consumer avformat:melt.png \
  vcodec=png pix_fmt=rgba f=image2 update=1 real_time=-1 2> melt.log || { cat melt.log; exit 1; }
# Size and Offset are fractions of the frame width: 1366 px wide here.
size=$(awk 'BEGIN { printf "%.17g", 0.03125 * 1366 }')
offset=$(awk 'BEGIN { printf "%.17g", 50 / 1920 * 1366 }')
"$mosset" render -q --input clip.png --pattern crystallize-hq --size "$size" \
  --offset "$offset,$offset" -o render.png
pixels() { ffmpeg -v error -i "$1" -f rawvideo -pix_fmt rgba - | md5sum; }
if [ "$(pixels melt.png)" != "$(pixels render.png)" ]; then
  echo "FAIL: melt's frame of the Shotcut project differs from mosset render --input"
  exit 1
fi

# Shotcut finds its qml beside its binary (bin/../share/shotcut/qml): a
# private tree of links to the installed one, with the filter's folder.
mkdir -p tree/bin tree/share/shotcut/qml/filters appdata home run tmp
chmod 700 run
cp "$(command -v shotcut)" tree/bin/
for entry in /usr/share/shotcut/*; do
  [ "$(basename "$entry")" = qml ] || ln -s "$entry" tree/share/shotcut/
done
for entry in /usr/share/shotcut/qml/*; do
  [ "$(basename "$entry")" = filters ] || ln -s "$entry" tree/share/shotcut/qml/
done
for entry in /usr/share/shotcut/qml/filters/*; do ln -s "$entry" tree/share/shotcut/qml/filters/; done
cp -r "$files/mosset_fx" tree/share/shotcut/qml/filters/
cat > session.sh <<'SH'
tree/bin/shotcut --appdata "$PWD/appdata" --noupgrade project.mlt > shotcut.log 2>&1 &
pid=$!
for _ in $(seq 1 120); do
  grep -q 'MainWindow::open> "project.mlt"' shotcut.log && break
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.5
done
sleep 3
if kill -0 "$pid" 2> /dev/null; then
  echo running > state
  kill "$pid"
  for _ in $(seq 1 20); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null || true
fi
wait "$pid" || true
SH
HOME=$work/home XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp FREI0R_PATH=$plugins \
  xvfb-run -a -s "-screen 0 1600x1000x24" sh session.sh > /dev/null 2>&1 || true
fail() { echo "FAIL: $1"; grep -i mosset shotcut.log | head -20; exit 1; }
[ -f state ] || fail "Shotcut ended by itself"
grep -q 'added filter "Mosset"' shotcut.log || fail "Shotcut did not add the filter"
if grep -i mosset shotcut.log | grep -iE 'plugin:|error|invalid|not found|failed'; then
  fail "a complaint about Mosset"
fi
echo "Shotcut added the Mosset filter; melt rendered its project as mosset render does"
