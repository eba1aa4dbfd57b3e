#!/usr/bin/env bash
# Renders the demo outputs with the built mosset command.
set -euo pipefail
mosset="$1"
out="$2"
mkdir -p "$out"
"$mosset" render -o "$out/default.png"
echo "wrote $out/default.png"
