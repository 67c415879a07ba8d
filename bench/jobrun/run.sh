#!/bin/bash
# Launch cost of jobrun, per copy of `true`, for N = 1, 16 and 64 copies:
#   local   jobrun --launcher local -n N true
#   slurm   jobrun -n N true inside a Slurm allocation (the Slurm launcher)
#   srun    srun -n N true in the same allocation, for comparison
# and the ratio slurm/srun (the goal: at most 1.2).
#
#   bench/jobrun/run.sh BUILD_DIR        (e.g. build; needs jobrun built there)
# REPEAT=N sets the jobs per size and launcher (default 10).
#
# The Slurm columns run on a private single-node cluster with 64 CPUs that
# the script starts under BUILD_DIR (platform/quill/tests/slurm/cluster.sh,
# as root) and stops when it ends. Without it, the script fails.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-}"
[ -n "$build" ] || { echo "usage: bench/jobrun/run.sh BUILD_DIR" >&2; exit 2; }
build="$(cd "$build" 2>/dev/null && pwd)" || { echo "run.sh: no build folder '$1'" >&2; exit 1; }
jobrun="$build/bin/jobrun"
[ -x "$jobrun" ] || { echo "run.sh: no jobrun at $jobrun (build first)" >&2; exit 1; }
repeat="${REPEAT:-10}"
cluster_script="$here/../../platform/quill/tests/slurm/cluster.sh"
cluster="$build/bench-slurm-cluster"

trap 'bash "$cluster_script" stop "$cluster" >/dev/null 2>&1 || true' EXIT
bash "$cluster_script" start "$cluster" 64 >/dev/null
if [ -s "$cluster/skip" ]; then
    echo "run.sh: cannot start the Slurm cluster: $(cat "$cluster/skip")" >&2
    exit 1
fi
export SLURM_CONF="$cluster/slurm.conf"
unset SLURM_JOB_ID SLURM_STEP_ID

# The measuring part runs inside one allocation of 64 CPUs, so that every
# launch is a job step and no launch waits for an allocation.
measure='
set -euo pipefail
now_ns() { date +%s%N; }
# Command substitutions do not inherit set -e: every run is checked, and a
# failed one ends the script instead of giving a timing.
per_copy_us() { # COPIES COMMAND...
    local copies=$1; shift
    local start end
    "$@" >/dev/null || { echo "run.sh: \"$*\" failed" >&2; return 1; } # warm-up
    start=$(now_ns)
    for ((i = 0; i < REPEAT; i++)); do
        "$@" >/dev/null || { echo "run.sh: \"$*\" failed" >&2; return 1; }
    done
    end=$(now_ns)
    echo $(( (end - start) / 1000 / REPEAT / copies ))
}
printf "%-7s %14s %14s %14s %12s\n" copies "local us/copy" "slurm us/copy" "srun us/copy" "slurm/srun"
for n in 1 16 64; do
    local_us=$(per_copy_us "$n" "$JOBRUN" --launcher local -n "$n" true) || exit 1
    slurm_us=$(per_copy_us "$n" "$JOBRUN" -n "$n" true) || exit 1
    srun_us=$(per_copy_us "$n" srun -n "$n" true) || exit 1
    ratio=$(awk -v a="$slurm_us" -v b="$srun_us" "BEGIN { printf \"%.2f\", a / b }")
    printf "%-7s %14s %14s %14s %12s\n" "$n" "$local_us" "$slurm_us" "$srun_us" "$ratio"
done
'
REPEAT="$repeat" JOBRUN="$jobrun" salloc -Q -n 64 bash -c "$measure"
