#!/bin/bash
# Stand-in for srun in the tests that run without a Slurm cluster: starts the
# tasks of the "step" here, with the variables Slurm gives a task, and exits
# with the highest status of them. FAKE_SRUN_LOG, when set, gets the command
# line of each call.
[ -n "${FAKE_SRUN_LOG:-}" ] && printf '%s\n' "$*" >>"$FAKE_SRUN_LOG"
ntasks=1
while [ $# -gt 0 ]; do
    case $1 in
        --ntasks=*) ntasks=${1#--ntasks=} ;;
        --) shift; break ;;
    esac
    shift
done
pids=()
trap 'kill -KILL "${pids[@]}" 2>/dev/null; exit 143' TERM
for ((rank = 0; rank < ntasks; rank++)); do
    if [ "$rank" -eq 0 ]; then
        SLURM_PROCID=$rank SLURM_NTASKS=$ntasks SLURM_LAUNCH_NODE_IPADDR=127.0.0.1 "$@" &
    else
        SLURM_PROCID=$rank SLURM_NTASKS=$ntasks SLURM_LAUNCH_NODE_IPADDR=127.0.0.1 "$@" </dev/null &
    fi
    pids+=($!)
done
status=0
for pid in "${pids[@]}"; do
    wait "$pid"
    s=$?
    [ "$s" -gt "$status" ] && status=$s
done
exit "$status"
