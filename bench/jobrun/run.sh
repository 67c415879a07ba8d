#!/bin/bash
# Launch cost of jobrun: N copies of `true` per job (N = 1, 16, 256), against a
# plain fork-and-exec of the same count through `xargs -P` in the same run.
#
#   bench/jobrun/run.sh [path/to/jobrun]     (default: build/bin/jobrun)
# REPEAT=N sets the jobs per size (default 20).
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
jobrun="${1:-$here/../../build/bin/jobrun}"
repeat="${REPEAT:-20}"
true_bin="$(command -v true | head -n1)"
[ -x "$jobrun" ] || { echo "run.sh: no jobrun at $jobrun (build first)" >&2; exit 1; }
[ "$true_bin" = true ] && true_bin=/bin/true

now_ns() { date +%s%N; }

# Mean wall time per copy in microseconds of REPEAT runs of "$@".
per_copy_us() {
    local copies=$1; shift
    local start end
    start=$(now_ns)
    for ((i = 0; i < repeat; i++)); do "$@" >/dev/null; done
    end=$(now_ns)
    echo $(( (end - start) / 1000 / repeat / copies ))
}

printf '%-7s %16s %16s %8s\n' copies "jobrun us/copy" "xargs us/copy" ratio
for n in 1 16 256; do
    launcher=$(per_copy_us "$n" "$jobrun" -n "$n" "$true_bin")
    plain=$(per_copy_us "$n" sh -c "seq $n | xargs -P $n -n 1 $true_bin")
    ratio=$(awk -v a="$launcher" -v b="$plain" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    printf '%-7s %16s %16s %8s\n' "$n" "$launcher" "$plain" "$ratio"
done
