#!/usr/bin/python3
"""compare.py <bin-dir-a> <bin-dir-b> <graph.gv> <rounds> <tool> [args...]

Compares two builds of a graph tool on one graph: runs them in turn, `rounds`
times each (a, b, then b, a, and so on), standard input from the graph and
standard output to a scratch file, and prints for each build the median,
lower quartile and least wall-clock time, the median throughput and the
median processor time in user and kernel mode, then the difference of the
medians.

Alternating matters on a machine whose speed drifts (other guests, memory
the host takes back and hands out again): runs of one build in a row would
compare one stretch of time with another.  Judge by the median and the
lower quartile together, over rounds enough to see them settle.
"""
import os
import statistics
import sys
import tempfile

from measure import run_once


def run(argv, graph, out):
    wall, usage = run_once(argv, graph, out, f"compare.py: {argv[0]}")
    return wall, usage.ru_utime, usage.ru_stime


def main():
    if len(sys.argv) < 6:
        sys.exit(__doc__.strip().splitlines()[0])
    dir_a, dir_b, graph, rounds, tool, *args = sys.argv[1:]
    builds = {d: [os.path.join(d, tool), *args] for d in (dir_a, dir_b)}
    for argv in builds.values():
        if not os.access(argv[0], os.X_OK):
            sys.exit(f"compare.py: no {tool} at {argv[0]} (build it first)")
    results = {d: [] for d in builds}
    order = [dir_a, dir_b]
    with tempfile.TemporaryFile() as out:
        for _ in range(int(rounds)):
            for d in order:
                results[d].append(run(builds[d], graph, out))
            order.reverse()
    size = os.path.getsize(graph)
    medians = {}
    for d, runs in results.items():
        walls = sorted(r[0] for r in runs)
        median = medians[d] = statistics.median(walls)
        quartile = walls[len(walls) // 4]
        print(f"  {d[-30:]:30s} {median * 1e3:7.1f} ms  (q1 {quartile * 1e3:6.1f}, min {walls[0] * 1e3:6.1f})"
              f"  {size / median / 1e6:6.1f} MB/s  user {statistics.median(r[1] for r in runs) * 1e3:6.1f} ms,"
              f" sys {statistics.median(r[2] for r in runs) * 1e3:5.1f} ms")
    diff = medians[dir_b] - medians[dir_a]
    print(f"  b - a: {diff * 1e3:+.1f} ms ({diff / medians[dir_a] * 100:+.1f} %)")


if __name__ == "__main__":
    main()
