#!/usr/bin/python3
"""measure.py <bin-dir> <graph.gv> <runs> <label> <tool> [args...]

Runs the tool on the graph (standard input from the file, standard output to
a scratch file) `runs` times and prints one line: the median, least and most
wall-clock time, the median throughput in MB of input per second, the
median processor time in user and kernel mode (page faults of fresh memory
count in the kernel's share), and the peak resident memory of the runs (as
measured by the kernel, and as a multiple of the input size).

BENCH_RT=1 runs each at real-time priority on one processor (chrt, taskset;
needs the right to): on a machine others are busy on, the times then vary
far less.
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time


def run_once(argv, graph, out, what):
    """One run, standard input from the graph and standard output to the
    emptied scratch file `out`: the wall-clock time and the resource usage.
    Stops the script, naming `what`, if the tool fails."""
    out.seek(0)
    out.truncate()
    with open(graph, "rb") as inp:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdin=inp, stdout=out)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    if status != 0:
        sys.exit(f"{what} failed (status {status})")
    return wall, usage


def main():
    bindir, graph, runs, label, tool, *args = sys.argv[1:]
    argv = [os.path.join(bindir, tool), *args]
    if os.environ.get("BENCH_RT") == "1":
        argv = ["chrt", "-f", "50", "taskset", "-c", "1", *argv]
    size = os.path.getsize(graph)
    times, rss, user, system = [], [], [], []
    with tempfile.TemporaryFile() as out:
        for _ in range(int(runs)):
            wall, usage = run_once(argv, graph, out, f"measure.py: {label}")
            times.append(wall)
            rss.append(usage.ru_maxrss * 1024)
            user.append(usage.ru_utime)
            system.append(usage.ru_stime)
    median = statistics.median(times)
    peak = max(rss)
    print(f"  {label:22s} {median * 1e3:7.1f} ms  (min {min(times) * 1e3:6.1f}, max {max(times) * 1e3:6.1f})"
          f"  {size / median / 1e6:6.1f} MB/s  user {statistics.median(user) * 1e3:6.1f} ms, sys {statistics.median(system) * 1e3:5.1f} ms"
          f"  peak RSS {peak / 1e6:6.1f} MB = {peak / size:4.2f} x input")


if __name__ == "__main__":
    main()
