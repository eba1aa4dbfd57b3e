#!/usr/bin/env bash
# The command line of `mosset farm parallel`, run by the real GNU parallel:
# its frames equal a single-process render, its --retries carries a chunk
# over a failed run, and its exit status counts a chunk that keeps failing.
#
# Usage: parallel_test.sh MOSSET_BINARY
set -euo pipefail

mosset=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/farm/farm_support.sh
source "$here/farm_support.sh"

work=$(farm_scratch parallel)
trap 'farm_scratch_done "$work" $?' EXIT
# parallel keeps its state (and the citation note's) here, not in $HOME.
export PARALLEL_HOME="$work/parallel-home"
mkdir -p "$PARALLEL_HOME"
touch "$PARALLEL_HOME/will-cite"

render=(--frames 0-7 --evolution-speed 90 --seed 5 --width 480 --height 270)
mkdir "$work/reference"
"$mosset" render -q "${render[@]}" -o "$work/reference/f_####.png" ||
  farm_fail "the single-process render failed"

# Prints the command for a folder, checking that it names the retries and
# the job log.
farm_command() {  # folder
  local command
  command=$("$mosset" farm parallel -q "${render[@]}" --workers 2 --chunk-size 2 --threads 1 \
    --retries 2 -o "$1/f_####.png") || farm_fail "mosset farm parallel failed"
  [[ $command == *"--retries 2"* && $command == *"--joblog "* ]] ||
    farm_fail "the command lacks --retries or --joblog: $command"
  echo "$command"
}

# --- the whole sequence, into a folder a shell would take apart --------------
out="$work/frames 'it''s' \"q\" \$HOME \`x\` *"
mkdir -p "$out"
command=$(farm_command "$out")
bash -c "$command" || farm_fail "the command failed: $command"
farm_same_frames "$work/reference" "$out"
[ "$(tail -n +2 "$out/mosset.joblog" | wc -l)" -eq 4 ] ||
  farm_fail "the job log does not list 4 chunks"

# --- chunk 1 fails: --retries carries it over one failed run; when every run
# fails, parallel exits non-zero and a rerun of the same command finishes it.
# parallel runs each job through $PARALLEL_SHELL; this one fails the runs of
# chunk 1 while the count in "failures" lasts and runs the rest with bash.
mkdir -p "$work/shell"
cat >"$work/shell/bash" <<EOF
#!/bin/bash
count=\$(cat "$work/shell/failures")
if [[ \$2 == *"--chunk-index 1 "* ]] && [ "\$count" -gt 0 ]; then
  echo \$((count - 1)) >"$work/shell/failures"
  exit 1
fi
exec /bin/bash "\$@"
EOF
chmod +x "$work/shell/bash"
export PARALLEL_SHELL="$work/shell/bash"

out="$work/frames retried"
mkdir -p "$out"
echo 1 >"$work/shell/failures"
command=$(farm_command "$out")
bash -c "$command" || farm_fail "--retries did not carry chunk 1 over its failed run"
[ "$(cat "$work/shell/failures")" = 0 ] || farm_fail "the failure was not injected"
farm_same_frames "$work/reference" "$out"

out="$work/frames failed"
mkdir -p "$out"
echo 3 >"$work/shell/failures"  # the first run and both retries
command=$(farm_command "$out")
status=0
bash -c "$command" 2>/dev/null || status=$?
[ "$status" -eq 1 ] || farm_fail "a chunk that failed every run gave exit status $status, not 1"
[ ! -e "$out/f_0002.png" ] && [ -e "$out/f_0004.png" ] ||
  farm_fail "the other chunks were not rendered, or chunk 1 was"
bash -c "$command" || farm_fail "the rerun failed"
farm_same_frames "$work/reference" "$out"
farm_note "parallel: 8 frames in 4 chunks; a failed run retried, a failed chunk rerun"
