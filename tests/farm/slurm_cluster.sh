# A private single-node Slurm cluster for tests, sourced by a test script.
#
#   slurm_cluster_start DIR   munged, slurmctld and slurmd under DIR, on free
#                             ports of 127.0.0.1, SLURM_CONF exported; returns
#                             when the node takes jobs, fails with the logs
#   slurm_cluster_stop        cancels every job of the cluster, waits for them
#                             to leave, stops the daemons by PID
#
# No systemd and nothing of the machine's own munge or Slurm set-up is used:
# the key, socket, state and logs all live in DIR. Each daemon runs in its
# own session and its PID is kept, so that it can be stopped by that PID; the
# caller sets a trap that calls slurm_cluster_stop. It works as root and as a
# normal user (the daemons then run as that user, as do the jobs).

SLURM_CLUSTER_DIR=
SLURM_CLUSTER_PIDS=()

slurm_cluster_fail() {
  echo "slurm cluster: $*" >&2
  local log
  for log in "$SLURM_CLUSTER_DIR"/log/*; do
    [ -f "$log" ] || continue
    echo "----- $log" >&2
    tail -n 40 "$log" >&2
  done
  return 1
}

# A TCP port of 127.0.0.1 that nothing listens on now.
slurm_cluster_free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

# Starts a daemon in a session of its own; its PID goes to SLURM_CLUSTER_PIDS.
# In a shell without job control a background child is no group leader, so
# setsid makes the session without forking and $! is the daemon itself. The
# daemon gets SIGTERM if this shell dies without its traps (SIGKILL, as a
# test driver's timeout sends).
slurm_cluster_spawn() {  # name command...
  local name=$1
  shift
  setsid setpriv --pdeathsig TERM "$@" >"$SLURM_CLUSTER_DIR/log/$name.out" 2>&1 </dev/null &
  SLURM_CLUSTER_PIDS+=($!)
}

slurm_cluster_alive() {  # name pid
  kill -0 "$2" 2>/dev/null || slurm_cluster_fail "$1 exited at start (see its log)"
}

slurm_cluster_start() {
  SLURM_CLUSTER_DIR=$1
  local dir=$SLURM_CLUSTER_DIR
  mkdir -p "$dir/munge" "$dir/state" "$dir/spool" "$dir/log" "$dir/run"
  chmod 700 "$dir/munge"

  local user host cpus
  user=$(id -un)
  host=$(hostname -s)
  # Two CPUs whatever the machine has (CI has two): the node is never
  # configured above what it has, which would drain it.
  cpus=2

  # munge: a private key, socket and seed. The folder of the socket may be
  # any temporary folder, so the permission checks are relaxed with --force.
  dd if=/dev/urandom of="$dir/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$dir/munge/munge.key"
  slurm_cluster_spawn munged munged --foreground --force \
    --key-file="$dir/munge/munge.key" --socket="$dir/munge/munge.socket" \
    --pid-file="$dir/munge/munged.pid" --seed-file="$dir/munge/munged.seed" \
    --log-file="$dir/log/munged.log"
  local munged_pid=${SLURM_CLUSTER_PIDS[-1]}
  local i
  for ((i = 0; i < 100; i++)); do
    [ -S "$dir/munge/munge.socket" ] && break
    kill -0 "$munged_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -S "$dir/munge/munge.socket" ] || slurm_cluster_fail "munged did not open its socket" || return 1

  local ctld_port slurmd_port
  ctld_port=$(slurm_cluster_free_port)
  slurmd_port=$(slurm_cluster_free_port)
  while [ "$slurmd_port" = "$ctld_port" ]; do slurmd_port=$(slurm_cluster_free_port); done

  # batch_sched_delay=0: the next task of an array starts as soon as one
  # ends, not up to three seconds later.
  cat >"$dir/slurm.conf" <<EOF
ClusterName=mossettest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=$user
SlurmdUser=$user
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$dir/munge/munge.socket
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool/%n
SlurmctldPidFile=$dir/run/slurmctld.pid
SlurmdPidFile=$dir/run/slurmd.pid
SlurmctldLogFile=$dir/log/slurmctld.log
SlurmdLogFile=$dir/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
SchedulerType=sched/builtin
SchedulerParameters=batch_sched_delay=0
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
MaxArraySize=1000
SlurmctldTimeout=30
SlurmdTimeout=30
InactiveLimit=0
MinJobAge=600
KillWait=5
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
  # Without it every client (sbatch, squeue, scontrol) looks for the
  # controller in DNS.
  export SLURM_CONF=$dir/slurm.conf

  # -D: in the foreground; -i: ignore state files of an earlier run.
  slurm_cluster_spawn slurmctld slurmctld -D -i -f "$SLURM_CONF"
  local ctld_pid=${SLURM_CLUSTER_PIDS[-1]}
  slurm_cluster_spawn slurmd slurmd -D -f "$SLURM_CONF" -N "$host"
  local slurmd_pid=${SLURM_CLUSTER_PIDS[-1]}

  local state=
  for ((i = 0; i < 300; i++)); do
    slurm_cluster_alive slurmctld "$ctld_pid" || return 1
    slurm_cluster_alive slurmd "$slurmd_pid" || return 1
    state=$(sinfo -h -N -o '%T' 2>/dev/null | head -n 1)
    [ "$state" = idle ] && return 0
    sleep 0.1
  done
  slurm_cluster_fail "the node did not become idle within 30 s (state: '${state:-none}')"
}

slurm_cluster_stop() {
  [ -n "$SLURM_CLUSTER_DIR" ] || return 0
  local i
  if [ -n "${SLURM_CONF:-}" ] && [ ${#SLURM_CLUSTER_PIDS[@]} -ge 3 ]; then
    scancel --full --quiet --user="$(id -un)" 2>/dev/null || true
    for ((i = 0; i < 150; i++)); do
      [ -z "$(squeue -h -o '%i' 2>/dev/null)" ] && break
      sleep 0.1
    done
  fi
  # The daemons in the reverse order of their start: slurmd, slurmctld, munged.
  local pid sessions
  sessions=" ${SLURM_CLUSTER_PIDS[*]} "
  for ((i = ${#SLURM_CLUSTER_PIDS[@]} - 1; i >= 0; i--)); do
    pid=${SLURM_CLUSTER_PIDS[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    local t
    for ((t = 0; t < 100; t++)); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      echo "slurm cluster: PID $pid did not stop on SIGTERM; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
  done
  SLURM_CLUSTER_PIDS=()
  SLURM_CLUSTER_DIR=
  # Nothing of the cluster may outlive it: a process left in a daemon's
  # session (a job step, say) is stopped by its PID and fails the test.
  # Zombies are left out: in a container whose init does not reap, a
  # daemon's grandchild stays one and runs nothing.
  local left=() stat line fields
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # After the command name in parentheses: state, ppid, group, session.
    read -r -a fields <<<"${line##*) }"
    [[ $sessions == *" ${fields[3]} "* && ${fields[0]} != Z ]] && left+=("${stat//[^0-9]/}")
  done
  if [ ${#left[@]} -gt 0 ]; then
    echo "slurm cluster: processes left running after the stop:" >&2
    for pid in "${left[@]}"; do
      echo "  $pid: $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
    done
    kill -KILL "${left[@]}" 2>/dev/null || true
    return 1
  fi
}
