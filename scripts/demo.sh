#!/usr/bin/env bash
# Renders the demo outputs with the built mosset command: the gallery of every
# pattern kind, a default 1080p frame, and a four-second seamless loop.
set -euo pipefail
mosset="$1"
out="$2"
mkdir -p "$out"
"$mosset" gallery -o "$out/gallery.png"
"$mosset" render -o "$out/default.png"
# 120 frames at 30 fps; frame 120 would equal frame 0, so the clip loops.
if command -v ffmpeg >/dev/null 2>&1; then
  "$mosset" render --pattern crystals-hq --width 1280 --height 720 --loop 120 -o "$out/loop.mp4"
else
  echo "ffmpeg is not installed: writing the loop as a PNG sequence"
  "$mosset" render --pattern crystals-hq --width 1280 --height 720 --loop 120 \
    -o "$out/loop_####.png"
fi
echo "demo outputs are in $out/"
