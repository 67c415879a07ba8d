#!/bin/bash
# Throughput and peak memory of nop and unflatten on generated graphs of a
# million edges (gen_graph.py: one with edges between nearby nodes, one with
# edges anywhere), medians of several runs.
#
#   bench/graph/run_bench.sh [build-dir] [edges] [runs]
#
# BENCH_RT=1 runs each tool at real-time priority on one processor, which
# keeps times steady on a machine others are busy on (see measure.py).
# To tell whether a change pays, compare.py runs two builds in turn.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="${1:-build}"
edges="${2:-1000000}"
runs="${3:-7}"
bin="$build/bin"
for tool in nop unflatten; do
    [ -f "$bin/$tool" ] && [ -x "$bin/$tool" ] ||
        { echo "run_bench.sh: no $tool at $bin/$tool (build it first)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

echo "machine: $(nproc) processors, $(awk '/MemTotal/ { printf "%.0f GB", $2 / 1048576 }' /proc/meminfo);" \
     "load before: $(cut -d' ' -f1-3 /proc/loadavg); $runs runs each, median"
for shape in local random; do
    /usr/bin/python3 "$here/gen_graph.py" "$edges" "$shape" > "$work/in.gv"
    awk -v shape="$shape" -v edges="$edges" -v size="$(stat -c %s "$work/in.gv")" \
        'BEGIN { printf "%s graph: %d edges, %.1f MB of DOT\n", shape, edges, size / 1e6 }'
    "$here/measure.py" "$bin" "$work/in.gv" "$runs" "nop -p (read only)" nop -p
    "$here/measure.py" "$bin" "$work/in.gv" "$runs" "nop (read + write)" nop
    "$here/measure.py" "$bin" "$work/in.gv" "$runs" "unflatten -l 3 -c 4" unflatten -l 3 -c 4
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
