#!/bin/bash
# Throughput of nop and unflatten on a generated graph of one million edges.
#
#   bench/graph/run_bench.sh [build-dir] [edges]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
edges="${2:-1000000}"
bin="$build/bin"
for tool in nop unflatten; do
    [ -f "$bin/$tool" ] && [ -x "$bin/$tool" ] ||
        { echo "run_bench.sh: no $tool at $bin/$tool (build it first)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT


# run <label> <command...>: best of three wall-clock runs
run() {
    local label="$1"; shift
    local best=""
    for _ in 1 2 3; do
        local start end t
        start=$(date +%s.%N)
        "$@" < "$work/in.gv" > "$work/out.gv"
        end=$(date +%s.%N)
        t=$(awk -v a="$start" -v b="$end" 'BEGIN { print b - a }')
        best=$(awk -v t="$t" -v b="$best" 'BEGIN { print (b == "" || t < b) ? t : b }')
    done
    local out_size
    out_size=$(stat -c %s "$work/out.gv")
    awk -v label="$label" -v t="$best" -v in_size="$size" -v out_size="$out_size" \
        'BEGIN { printf "%-24s %8.3f s  in %6.1f MB/s  out %6.1f MB/s\n", label, t, in_size / t / 1e6, out_size / t / 1e6 }'
}

for shape in local random; do
    /usr/bin/python3 "$here/gen_graph.py" "$edges" "$shape" > "$work/in.gv"
    size=$(stat -c %s "$work/in.gv")
    awk -v shape="$shape" -v edges="$edges" -v size="$size" \
        'BEGIN { printf "%s graph: %d edges, %.1f MB of DOT\n", shape, edges, size / 1e6 }'
    run "nop -p (read only)" "$bin/nop" -p
    run "nop (read + write)" "$bin/nop"
    run "unflatten -l 3 -c 4" "$bin/unflatten" -l 3 -c 4
done
