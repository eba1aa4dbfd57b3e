#!/bin/sh
# The frei0r plugins under ffmpeg against the mosset command, wall-clock,
# in one run: 120 frames of 1080p, the same animated pattern.
#   bench/bridges.sh [BUILD_DIR]    (default build-bench; make bench-bridges)
# The source renders to ffmpeg's null muxer (no encoding); the command
# renders and PNG-encodes the sequence, which is the goal's yardstick. The
# filter runs over ffmpeg's testsrc2 converted to RGBA, next to ffmpeg
# converting the same frames without it, so the difference is the plugin's.
set -eu
build=${1:-build-bench}
frames=${MOSSET_BENCH_FRAMES:-120}
rounds=${MOSSET_BENCH_ROUNDS:-3}
for program in ffmpeg "$build/bin/mosset"; do
  command -v "$program" >/dev/null || { echo "bench/bridges.sh: $program not found" >&2; exit 2; }
done
[ -f "$build/frei0r-1/mosset.so" ] || { echo "bench/bridges.sh: no $build/frei0r-1/mosset.so" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT INT TERM
export FREI0R_PATH="$build/frei0r-1"

# Crystals at half a revolution per second: speed 0.525 is 0.5 revolutions
# a second (180 degrees), as --evolution-speed 180.
params='crystals|n|0.01|clip|0.6666666666666666|0.03125|0.026041666666666668|0.026041666666666668|n|0.003003003003003003|0.003003003003003003|0|n|0|0|0.525|0'

# The best of `rounds` wall-clock seconds of a command.
best() {
  best_time=
  i=0
  while [ "$i" -lt "$rounds" ]; do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>"$scratch/err" || { cat "$scratch/err" >&2; exit 1; }
    end=$(date +%s.%N)
    best_time=$(awk -v s="$start" -v e="$end" -v b="$best_time" \
      'BEGIN { t = e - s; if (b == "" || t < b) b = t; printf "%.3f", b }')
    i=$((i + 1))
  done
  echo "$best_time"
}

command_png=$(best "$build/bin/mosset" render -q --width 1920 --height 1080 --pattern crystals \
  --evolution-speed 180 --fps 25 --frames "0-$((frames - 1))" -o "$scratch/f_####.png")
source_null=$(best ffmpeg -hide_banner -loglevel error -f lavfi \
  -i "frei0r_src=size=1920x1080:framerate=25:filter_name=mosset:filter_params=$params" \
  -frames:v "$frames" -f null -)
plain_filter=$(best ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 \
  -vf format=rgba -frames:v "$frames" -f null -)
filter_null=$(best ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 \
  -vf "format=rgba,frei0r=filter_name=mosset_fx:filter_params=$params" -frames:v "$frames" -f null -)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
echo "frei0r under ffmpeg, $frames frames of 1920x1080, best of $rounds, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-44s %8s s\n' "mosset render, PNG sequence" "$command_png"
printf '%-44s %8s s  %s x the command\n' "ffmpeg frei0r_src mosset, -f null" "$source_null" "$(ratio "$source_null" "$command_png")"
printf '%-44s %8s s\n' "ffmpeg testsrc2 to RGBA, -f null" "$plain_filter"
printf '%-44s %8s s  %s x the command\n' "ffmpeg testsrc2 + frei0r mosset_fx, -f null" "$filter_null" "$(ratio "$filter_null" "$command_png")"
