#!/bin/bash
# A private single-node Slurm cluster for the tests and the benchmark: its own
# munge key, socket and state, its own slurm.conf with private ports, and its
# own munged, slurmctld and slurmd, all under DIR. Nothing of the machine's
# /etc/munge or /etc/slurm is read or written; clients find the cluster
# through SLURM_CONF=DIR/slurm.conf.
#
#   cluster.sh start DIR [CPUS]   start it (CPUS: CPUs the node offers, default 4)
#   cluster.sh stop DIR           stop the daemons by their process ids, remove DIR
#
# Where the daemons cannot be started (not root, Slurm or munge missing),
# start writes the reason to DIR/skip, prints it and exits 0: the tests then
# skip with that reason. A watchdog stops the daemons when the process that
# ran start (ctest) goes away without running stop.
set -euo pipefail

action=${1:-}
dir=${2:-}
[ -n "$action" ] && [ -n "$dir" ] || { echo "usage: cluster.sh start|stop DIR [CPUS]" >&2; exit 2; }

pid_in() { # PIDFILE: the id kept there, if it is one
    local pid
    [ -s "$1" ] && pid=$(cat "$1") && [[ $pid =~ ^[0-9]+$ ]] && echo "$pid"
}

stop_cluster() {
    local pids=() pid
    # Jobs first, so that slurmd ends their steps.
    if [ -s "$dir/slurm.conf" ] && command -v scancel >/dev/null; then
        SLURM_CONF="$dir/slurm.conf" timeout 5 scancel --user="$(id -un)" 2>/dev/null || true
    fi
    # The watchdog is our own loop: it goes at once.
    pid=$(pid_in "$dir/watchdog.pid") && kill -KILL "$pid" 2>/dev/null || true
    # The daemons, all at once (each takes a moment to wind down), by their ids.
    for name in slurmd slurmctld munged; do
        pid=$(pid_in "$dir/$name.pid") && kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
    done
    for _ in $(seq 100); do
        local alive=()
        for pid in "${pids[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
        pids=("${alive[@]}")
        [ ${#pids[@]} -eq 0 ] && return 0
        sleep 0.05
    done
    kill -KILL "${pids[@]}" 2>/dev/null || true
}

if [ "$action" = stop ]; then
    [ -d "$dir" ] || exit 0
    stop_cluster
    rm -rf "$dir"
    exit 0
fi
[ "$action" = start ] || { echo "cluster.sh: unknown action '$action'" >&2; exit 2; }
cpus=${3:-4}

skip() {
    mkdir -p "$dir"
    echo "$*" >"$dir/skip"
    echo "Slurm cluster not started: $*"
    exit 0
}

# A cluster left by an earlier run that was killed goes first.
if [ -d "$dir" ]; then stop_cluster; rm -rf "$dir"; fi

[ "$(id -u)" -eq 0 ] || skip "slurmd needs root to start tasks; run the tests as root"
for tool in munged slurmctld slurmd srun salloc sinfo scancel python3; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: munge, slurmctld, slurmd, slurm-client)"
done

mkdir -p "$dir"/{state,spool,munge,key}
chmod 755 "$dir" "$dir/munge"   # munged wants its socket folder open to all
chmod 700 "$dir/key"
head -c 1024 /dev/urandom >"$dir/key/munge.key"
chmod 400 "$dir/key/munge.key"

read -r ctld_port slurmd_port < <(python3 -c '
import socket
socks = [socket.socket() for _ in range(2)]
for s in socks:
    s.bind(("127.0.0.1", 0))
print(*[s.getsockname()[1] for s in socks])')
node=$(hostname -s)

cat >"$dir/slurm.conf" <<EOF
# Private test cluster made by $0; see there.
ClusterName=quilltest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
AuthType=auth/munge
AuthInfo=socket=$dir/munge/munge.socket
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$dir/state
SlurmdSpoolDir=$dir/spool
SlurmctldPidFile=$dir/slurmctld.pidfile
SlurmdPidFile=$dir/slurmd.pidfile
SlurmctldLogFile=$dir/slurmctld.log
SlurmdLogFile=$dir/slurmd.log
MailProg=/bin/true
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
ReturnToService=2
InactiveLimit=0
KillWait=2
MessageTimeout=10
SlurmdParameters=config_overrides
NodeName=$node NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$dir/slurm.conf"

# Each daemon in the foreground of a session of its own, its id kept.
start_daemon() { # NAME COMMAND...
    local name=$1; shift
    setsid "$@" </dev/null >>"$dir/$name.out" 2>&1 &
    echo $! >"$dir/$name.pid"
}
start_daemon munged munged -F --socket="$dir/munge/munge.socket" --key-file="$dir/key/munge.key" \
    --pid-file="$dir/munge/munged.pidfile" --seed-file="$dir/munge/munged.seed" \
    --log-file="$dir/munge/munged.log"
for _ in $(seq 100); do [ -S "$dir/munge/munge.socket" ] && break; sleep 0.05; done
[ -S "$dir/munge/munge.socket" ] || { cat "$dir/munged.out" >&2; stop_cluster; echo "munged did not start" >&2; exit 1; }
start_daemon slurmctld slurmctld -D -i -f "$SLURM_CONF"
start_daemon slurmd slurmd -D -f "$SLURM_CONF"

# The watchdog: when ctest (our parent) is gone, so is the cluster.
watched=$PPID
setsid bash -c '
    while kill -0 '"$watched"' 2>/dev/null; do sleep 2; done
    for d in slurmd slurmctld munged; do
        pid=$(cat "'"$dir"'/$d.pid" 2>/dev/null) && kill -TERM "$pid" 2>/dev/null
    done' </dev/null >/dev/null 2>&1 &
echo $! >"$dir/watchdog.pid"

for _ in $(seq 150); do
    state=$(sinfo -h -N -o %T 2>/dev/null || true)
    [ "$state" = idle ] && break
    sleep 0.1
done
if [ "${state:-}" != idle ]; then
    echo "the cluster did not come up (node state '${state:-}'); logs:" >&2
    tail -n 20 "$dir"/*.out "$dir"/*.log >&2 || true
    stop_cluster
    exit 1
fi
echo "Slurm cluster up: SLURM_CONF=$SLURM_CONF, node $node with $cpus CPUs"
