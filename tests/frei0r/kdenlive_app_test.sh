#!/bin/sh
# Kdenlive itself, under Xvfb, with the description files in a private data
# folder, opens a project holding the Mosset generator and the Mosset FX
# effect at the files' defaults: it must parse both files, set every
# parameter, and neither it nor the plugins may complain.
#
# Usage: kdenlive_app_test.sh MOSSET KDENLIVE_DIR FREI0R_DIR
set -eu
mosset=$1 files=$2 plugins=$3
for program in kdenlive xvfb-run dbus-run-session; do
  command -v "$program" > /dev/null || { echo "$program is not installed"; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/data/kdenlive" "$work/config" "$work/cache" "$work/run" "$work/tmp"
chmod 700 "$work/run"
cp -r "$files/generators" "$files/effects" "$work/data/kdenlive/"
# A configuration of this version: without one Kdenlive opens its first-run
# wizard and waits.
version=$(dpkg-query -W -f '${Version}' kdenlive 2> /dev/null | sed 's/^[0-9]*://; s/[-+~].*//')
printf '[version]\nversion=%s\n' "$version" > "$work/config/kdenliverc"
"$mosset" render -q --width 640 --height 360 --pattern crystals -o "$work/clip.png"

# Each parameter at the default the file gives, as Kdenlive saves it.
properties() {
  sed -n 's/.*<parameter name="\([^"]*\)" type="[^"]*" default="\([^"]*\)".*/    <property name="\1">\2<\/property>/p' "$1"
}
{
  cat <<XML
<?xml version='1.0' encoding='utf-8'?>
<mlt LC_NUMERIC="C" producer="main_bin" version="7.12.0" root="$work">
 <profile width="1920" height="1080" frame_rate_num="25" frame_rate_den="1" progressive="1"
  sample_aspect_num="1" sample_aspect_den="1" display_aspect_num="16" display_aspect_den="9"
  colorspace="709" description="HD 1080p 25 fps"/>
 <producer id="producer0" in="0" out="49">
  <property name="length">50</property>
  <property name="mlt_service">frei0r.mosset</property>
  <property name="kdenlive:clipname">Mosset</property>
  <property name="kdenlive:id">2</property>
XML
  properties "$files/generators/mosset.xml"
  cat <<XML
 </producer>
 <producer id="producer1" in="0" out="49">
  <property name="length">50</property>
  <property name="resource">$work/clip.png</property>
  <property name="mlt_service">qimage</property>
  <property name="kdenlive:id">3</property>
 </producer>
 <playlist id="main_bin">
  <property name="kdenlive:docproperties.version">1.04</property>
  <property name="xml_retain">1</property>
  <entry producer="producer0" in="0" out="49"/>
  <entry producer="producer1" in="0" out="49"/>
 </playlist>
 <producer id="black_track" in="0" out="99">
  <property name="length">2147483647</property>
  <property name="resource">black</property>
  <property name="mlt_service">color</property>
 </producer>
 <playlist id="playlist0">
  <entry producer="producer0" in="0" out="49"/>
  <entry producer="producer1" in="0" out="49">
   <filter id="filter0">
    <property name="mlt_service">frei0r.mosset_fx</property>
    <property name="kdenlive_id">frei0r.mosset_fx</property>
XML
  properties "$files/effects/mosset_fx.xml"
  cat <<XML
   </filter>
  </entry>
 </playlist>
 <playlist id="playlist1"/>
 <tractor id="tractor0" in="0" out="99">
  <track producer="playlist0"/>
  <track producer="playlist1"/>
 </tractor>
 <tractor id="tractor1" global_feed="1" in="0" out="99">
  <track producer="black_track"/>
  <track producer="tractor0"/>
 </tractor>
</mlt>
XML
} > "$work/project.kdenlive"

# Kdenlive has no batch mode: start it, wait until it has set the effect's
# last parameter and drawn a frame, then end it. Its lock file (in TMPDIR)
# and settings stay in the private tree.
cat > "$work/session.sh" <<'SH'
kdenlive "$1/project.kdenlive" > "$1/kdenlive.log" 2>&1 &
pid=$!
for _ in $(seq 1 180); do
  grep -q 'Setting parameter  "loop"' "$1/kdenlive.log" && break
  kill -0 "$pid" 2> /dev/null || break
  sleep 0.5
done
sleep 3
if kill -0 "$pid" 2> /dev/null; then
  echo running > "$1/state"
  # TERM may stop at a question; the project is not to be saved anyway.
  kill "$pid"
  for _ in $(seq 1 20); do kill -0 "$pid" 2> /dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2> /dev/null || true
fi
wait "$pid" || true
SH
cd "$work"
unset MLT_PROFILE
HOME=$work XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_CACHE_HOME=$work/cache \
  XDG_RUNTIME_DIR=$work/run TMPDIR=$work/tmp FREI0R_PATH=$plugins \
  xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- sh "$work/session.sh" "$work" \
  > /dev/null 2>&1 || true

log=$work/kdenlive.log
fail() { echo "FAIL: $1"; grep -i mosset "$log" | head -40; exit 1; }
[ -f "$work/state" ] || fail "Kdenlive ended by itself"
grep -q 'XML parsing of  "frei0r.mosset_fx" . found 17 parameters' "$log" ||
  fail "Kdenlive did not read the effect's 17 parameters"
grep -q 'Project failed to load' "$log" && fail "Kdenlive could not load the project"
for parameter in pattern size offset-x cycle seed speed loop; do
  grep -q "\"frei0r.mosset_fx\" : Setting parameter  \"$parameter\"  to  \"[^\"]" "$log" ||
    fail "Kdenlive did not set $parameter from the project"
done
if grep -i 'mosset' "$log" | grep -iE 'plugin:|invalid|missing|not found|unknown|error'; then
  fail "a complaint about Mosset"
fi
echo "Kdenlive loaded the project with the Mosset generator and effect"
