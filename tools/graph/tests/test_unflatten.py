from conftest import edges

USAGE_HEAD = "Usage: {} [-f?] [-l l] [-c l] [-o outfile] <files>\n"


def test_leaf_edges_are_staggered_in_edge_order(unflatten):
    r = unflatten("-l", "2", stdin="digraph { r -> a; r -> b; r -> c; }")
    assert r.returncode == 0
    assert edges(r.stdout.decode()) == ["r -> a [minlen=1];", "r -> b [minlen=2];", "r -> c [minlen=1];"]


def test_existing_minlen_uses_a_step_out_but_not_in(unflatten):
    graph = "digraph { r -> a; r -> b [minlen=5]; r -> c; x -> r; y -> r [minlen=5]; z -> r; }"
    out = edges(unflatten("-l", "3", stdin=graph).stdout.decode())
    assert out == ["r -> a [minlen=1];", "r -> b [minlen=5];", "r -> c [minlen=3];",
                   "x -> r [minlen=1];", "y -> r [minlen=5];", "z -> r [minlen=2];"]


def test_stagger_limit_parsing(unflatten):
    graph = "digraph { r -> a; r -> b; r -> c; r -> d; }"
    for ignored in ("0", "-3", "abc"):
        assert "minlen" not in unflatten("-l", ignored, stdin=graph).stdout.decode()
    assert "minlen=3" in unflatten("-l", "3x", stdin=graph).stdout.decode()
    # huge values are clamped, never overflow the formatted step
    assert "minlen=4" in unflatten("-l", "99999999999999999999", stdin=graph).stdout.decode()


def test_leaves_and_loops(unflatten):
    # two nodes joined by one edge are both leaves: nothing changes
    assert "minlen" not in unflatten("-l", "2", stdin="digraph { a -> b }").stdout.decode()
    # a self-loop does not count as an out-edge, so r still has degree 2
    r = unflatten("-l", "2", stdin="digraph { r -> r; p -> r; r -> leaf; p -> q; }").stdout.decode()
    assert "r -> leaf [minlen=1];" in edges(r)

    # each of several loops is left out; a node whose only edge is a loop
    # has degree 1 and is not chained with the isolated nodes
    graph = "digraph { h -> h; h -> h; p -> h; h -> leaf; x -> x; y; z; }"
    assert edges(unflatten("-l", "2", "-c", "2", stdin=graph).stdout.decode()) == [
        "h -> h;", "h -> h;", "p -> h [minlen=1];", "h -> leaf [minlen=1];", "x -> x;",
        "y -> z [style=invis];"]
    # a node with many out-edges and a loop: the loop is still left out
    many = "; ".join(f"r -> t{i}" for i in range(20))
    r = edges(unflatten("-l", "2", stdin=f"digraph {{ r -> r; {many}; t0 -> u; }}").stdout.decode())
    assert "r -> t0;" in r and "r -> t1 [minlen=1];" in r and "r -> t2 [minlen=2];" in r


def test_fanout_chains(unflatten):
    graph = "digraph { r -> leaf; r -> c1; c1 -> c2; c2 -> c3; r -> c4; c4 -> leaf2; leaf3 -> c4 }"
    plain = edges(unflatten("-l", "3", stdin=graph).stdout.decode())
    fan = edges(unflatten("-f", "-l", "3", stdin=graph).stdout.decode())
    assert "r -> leaf [minlen=1];" in plain and "r -> c1;" in plain
    # c1 is a chain node (one in, one out); c4 has two in-edges and is not
    assert "r -> leaf [minlen=1];" in fan and "r -> c1 [minlen=2];" in fan and "r -> c4;" in fan


def test_fanout_chain_through_a_self_loop(unflatten):
    # r's self-loop is its only in-edge and one of its two out-edges: r is a
    # chain node (in-degree 1, out-degree without loops 1), reached over
    # that loop; with a third out-edge it is not, nor with a second in-edge
    def fan(graph):
        return edges(unflatten("-f", "-l", "3", stdin=graph).stdout.decode())
    assert fan("digraph { r -> r; r -> x; p -> q; }") == ["r -> r [minlen=1];", "r -> x [minlen=2];", "p -> q;"]
    assert fan("digraph { r -> r; r -> x; r -> y; }") == ["r -> r;", "r -> x [minlen=1];", "r -> y [minlen=2];"]
    assert fan("digraph { a -> r; r -> r; r -> x; }") == ["a -> r [minlen=1];", "r -> r;", "r -> x [minlen=1];"]


def test_fanout_without_stagger_warns(unflatten):
    r = unflatten("-f", stdin="digraph { r -> a; a -> b; r -> c; }")
    assert r.returncode == 0
    assert r.stderr.decode() == f"{unflatten.path}: Warning: -f requires -l flag\n"
    assert "minlen" not in r.stdout.decode()


def test_isolated_nodes_are_chained(unflatten):
    r = unflatten("-c", "2", stdin="digraph { a; b; c; d; e; x -> y; }")
    assert edges(r.stdout.decode()) == ["x -> y;", "a -> b [style=invis];", "b -> c [style=invis];",
                                        "d -> e [style=invis];"]


def test_chain_never_joins_two_graphs(unflatten):
    r = unflatten("-c", "4", stdin="digraph one { a; b; c; } digraph two { d; e; }")
    assert r.returncode == 0
    first, second = r.stdout.decode().split("digraph two")
    assert edges(first) == ["a -> b [style=invis];", "b -> c [style=invis];"]
    assert edges(second) == ["d -> e [style=invis];"]



def test_many_graphs_in_one_stream(unflatten):
    # every graph is released once written (a sanitizer build reports a
    # leak, and fails the status, otherwise)
    stream = " ".join(f"digraph g{i} {{ a -> b; c; d }}" for i in range(20))
    r = unflatten("-c", "2", stdin=stream)
    assert r.returncode == 0 and r.stderr == b""
    assert r.stdout.decode().count("c -> d [style=invis];") == 20

def test_every_graph_is_written_in_order(unflatten, tmp_path):
    f = tmp_path / "three.gv"
    f.write_text("graph a { x } graph b { y } graph c { z }")
    out = unflatten(str(f)).stdout.decode()
    assert [line for line in out.splitlines() if line.startswith("graph")] == ["graph a {", "graph b {", "graph c {"]


def test_usage_and_option_errors(unflatten):
    usage = USAGE_HEAD.format(unflatten.path)
    r = unflatten("-?")
    assert (r.returncode, r.stdout) == (0, b"") and r.stderr.decode().startswith(usage)
    assert r.stderr.decode().endswith("  -?        - print usage\n")
    r = unflatten("-x")
    assert r.returncode == 255
    assert r.stderr.decode().startswith(f"{unflatten.path}: option -x unrecognized\n{usage}")
    r = unflatten("-c")
    assert r.returncode == 255
    assert r.stderr.decode().startswith(f"{unflatten.path}: missing argument for option -c\n{usage}")


def test_output_files(unflatten, tmp_path):
    first, second = tmp_path / "first.gv", tmp_path / "second.gv"
    r = unflatten("-o", str(first), "-o", str(second), stdin="digraph { a -> b }")
    assert r.returncode == 0 and r.stdout == b""
    assert first.read_text() == "" and "a -> b;" in second.read_text()
    r = unflatten("-o", str(tmp_path / "missing" / "out.gv"), stdin="digraph { a }")
    assert r.returncode == 255
    assert r.stderr.decode() == f"{unflatten.path}: could not open file {tmp_path}/missing/out.gv for writing\n"


def test_unopened_input_is_skipped_with_status_zero(unflatten, tmp_path):
    good = tmp_path / "good.gv"
    good.write_text("digraph { a }")
    r = unflatten(str(tmp_path / "absent.gv"), str(good))
    assert r.returncode == 0
    assert r.stderr.decode() == f"Can't open {tmp_path}/absent.gv\n"
    assert "digraph {" in r.stdout.decode()


def test_malformed_graph_ends_its_stream_and_sets_the_status(unflatten, tmp_path):
    bad = tmp_path / "bad.gv"
    bad.write_text("digraph one { a }\ndigraph two { a -> }\ndigraph three { b }\n")
    good = tmp_path / "good.gv"
    good.write_text("digraph four { c }")
    r = unflatten(str(bad), str(good))
    assert r.returncode == 1
    assert r.stderr.decode() == f"Error: {bad}: syntax error in line 2 near '}}'\n"
    assert [line for line in r.stdout.decode().splitlines() if line.startswith("digraph")] == \
        ["digraph one {", "digraph four {"]


def test_lost_output_is_an_error(unflatten):
    r = unflatten("-o", "/dev/full", stdin="digraph { a -> b }")
    assert r.returncode != 0 and b"error writing output" in r.stderr
