#!/usr/bin/python3
"""Writes a DOT digraph with the given number of edges to standard output.

    gen_graph.py [edges] [random|local]

The shape gives unflatten work to do: hubs with many leaf children, chains,
isolated nodes, and a share of edges and nodes with attributes.  "random"
picks the ends of the other edges anywhere in the graph (no locality at all,
the worst case for memory caches); "local" picks them among nearby nodes,
as in most generated and program graphs.
"""
import random
import sys


def main():
    edges = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    local = len(sys.argv) > 2 and sys.argv[2] == "local"
    rng = random.Random(42)
    nodes = edges // 3
    out = ["digraph bench {\n", "\tnode [shape=box];\n"]
    for i in range(0, nodes, 50):
        out.append(f'\tn{i} [label="node {i}", color=blue];\n')
    for k in range(edges):
        kind = k % 10
        if kind < 6 and local:  # edge between nearby nodes
            centre = k * nodes // edges
            t = min(nodes - 1, max(0, centre + rng.randrange(-500, 500)))
            h = min(nodes - 1, max(0, centre + rng.randrange(-500, 500)))
        elif kind < 6:     # edge between any two nodes
            t, h = rng.randrange(nodes), rng.randrange(nodes)
        elif kind < 9:     # hub to a fresh leaf
            t, h = rng.randrange(64), nodes + k
        else:              # chains
            t, h = nodes + k - 10, nodes + k
        attrs = ' [weight=2, label="e"]' if k % 7 == 0 else ""
        out.append(f"\tn{t} -> n{h}{attrs};\n")
        if len(out) > 4096:
            sys.stdout.write("".join(out))
            out.clear()
    for i in range(1000):
        out.append(f"\tlonely{i};\n")
    out.append("}\n")
    sys.stdout.write("".join(out))


if __name__ == "__main__":
    main()
