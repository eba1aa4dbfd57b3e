#!/usr/bin/env bash
# The job of `mosset farm slurm` on a real one-node Slurm cluster started
# here: its frames equal a single-process render; a failed chunk is a FAILED
# task with a non-zero exit code, and once its cause is mended a requeue of
# that task completes the sequence.
#
# Usage: slurm_test.sh MOSSET_BINARY
set -euo pipefail

mosset=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=tests/farm/farm_support.sh
source "$here/farm_support.sh"
# shellcheck source=tests/farm/slurm_cluster.sh
source "$here/slurm_cluster.sh"

work=$(farm_scratch slurm)
finish() {
  local status=$?
  slurm_cluster_stop || status=1
  farm_scratch_done "$work" "$status"
  exit "$status"
}
trap finish EXIT

# A short 1080p sequence in chunks of two frames, one thread per task, so
# that the two CPUs of the node run two tasks at a time.
frames=0-7
render=(--frames "$frames" --evolution-speed 90 --seed 5)
mkdir "$work/reference"
"$mosset" render -q "${render[@]}" -o "$work/reference/f_####.png" ||
  farm_fail "the single-process render failed"

started=$(date +%s.%N)
slurm_cluster_start "$work/cluster" || exit 1
farm_note "cluster up in $(farm_since "$started") s"

# Waits until no task of the job is pending or running.
wait_for_job() {  # job-id
  local i
  for ((i = 0; i < 600; i++)); do
    [ -z "$(squeue -h -j "$1" -o '%i' 2>/dev/null)" ] && return 0
    sleep 0.2
  done
  squeue -j "$1" >&2 || true
  farm_fail "job $1 did not finish within 120 s"
}

# "TASK STATE EXITCODE" for each task of an array job, by task.
task_states() {  # job-id
  scontrol show job -o "$1" |
    sed -n 's/.*ArrayTaskId=\([0-9]*\) .*JobState=\([A-Z_]*\) .*ExitCode=\([0-9:]*\).*/\1 \2 \3/p' |
    sort -n
}

expect_states() {  # job-id expected-lines
  local got
  got=$(task_states "$1")
  if [ "$got" != "$2" ]; then
    cat "$work"/logs/slurm-"$1"_*.out >&2 2>/dev/null || true
    farm_fail "job $1: tasks ended as
$got
expected
$2"
  fi
}

# --- the whole sequence through --submit -------------------------------------
# The frames go to a folder whose name a shell would take apart.
out1="$work/frames 1 'it''s' \"q\" \$HOME \`x\`"
mkdir -p "$out1" "$work/logs"
cd "$work/logs"  # sbatch writes the tasks' logs where it is run
job=$("$mosset" farm slurm --submit -q "${render[@]}" --chunk-size 2 --threads 1 \
  -o "$out1/f_####.png") || farm_fail "mosset farm slurm --submit failed"
[[ $job =~ ^[0-9]+$ ]] || farm_fail "--submit printed '$job', not a job id"
wait_for_job "$job"
expect_states "$job" "0 COMPLETED 0:0
1 COMPLETED 0:0
2 COMPLETED 0:0
3 COMPLETED 0:0"
farm_same_frames "$work/reference" "$out1"
farm_note "8 frames, 4 tasks of 2 frames: submitted to complete in $(farm_since "$started") s"

# --- one chunk fails, is mended and requeued ----------------------------------
out2="$work/frames 2"
mkdir -p "$out2"
"$mosset" farm slurm "${render[@]}" --chunk-size 2 --threads 1 -o "$out2/f_####.png" \
  >"$work/job.sh" || farm_fail "mosset farm slurm failed"
# Frame 2 is chunk 1's: a folder of its name, with something in it, is in the
# way of that chunk only.
mkdir -p "$out2/f_0002.png/in the way"
job=$(sbatch --parsable "$work/job.sh") || farm_fail "sbatch refused the script"
wait_for_job "$job"
expect_states "$job" "0 COMPLETED 0:0
1 FAILED 2:0
2 COMPLETED 0:0
3 COMPLETED 0:0"
[ ! -e "$out2/f_0003.png" ] || farm_fail "chunk 1 wrote a frame"
grep -q "f_0002.png.* is a folder" "$work/logs/slurm-${job}_1.out" ||
  farm_fail "the log of task 1 does not say why it failed"

rm -r "$out2/f_0002.png"
scontrol requeue "${job}_1"
# Slurm holds a requeued task back for a while before it may start again.
scontrol update "JobId=${job}_1" StartTime=now
wait_for_job "$job"
expect_states "$job" "0 COMPLETED 0:0
1 COMPLETED 0:0
2 COMPLETED 0:0
3 COMPLETED 0:0"
farm_same_frames "$work/reference" "$out2"
farm_note "a failed chunk mended, requeued and completed; $(farm_since "$started") s in all"
