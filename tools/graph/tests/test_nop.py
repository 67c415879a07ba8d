import os
import glob

from conftest import CORPUS

USAGE = b"Usage: nop [-p?] <files>\n  -p - check for valid DOT\n  -? - print usage\nIf no files are specified, stdin is used\n"


def test_copies_standard_input(nop):
    r = nop(stdin="digraph g { a -> b }\ngraph { x }")
    assert r.returncode == 0
    assert r.stdout == b"digraph g {\n\ta -> b;\n}\ngraph {\n\tx;\n}\n"


def test_check_only(nop):
    r = nop("-p", stdin="digraph { a -> b }")
    assert (r.returncode, r.stdout, r.stderr) == (0, b"", b"")
    r = nop("-p", stdin="digraph {\n a -> b\n -> ; }")
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr == b"Error: <stdin>: syntax error in line 3 near ';'\n"


def test_syntax_error_ends_the_stream(nop, tmp_path):
    bad = tmp_path / "bad.gv"
    bad.write_text("graph one { a }\ngraph two { a -> b }\ngraph three { c }\n")
    good = tmp_path / "good.gv"
    good.write_text("graph four { d }")
    r = nop(str(bad), str(good))
    assert r.returncode == 1
    assert r.stderr.decode() == f"Error: {bad}: syntax error in line 2 near '->'\n"
    names = [line for line in r.stdout.decode().splitlines() if line.startswith("graph")]
    assert names == ["graph one {", "graph four {"]


def test_read_error_is_not_the_end_of_input(nop, tmp_path):
    # fopen succeeds on a directory; the first read fails.
    r = nop("-p", str(tmp_path))
    assert r.returncode == 1 and r.stdout == b""
    assert r.stderr.decode() == f"Error: {tmp_path}: read error: Is a directory\n"


def test_bad_input_never_crashes(nop):
    for text in [b"digraph { a -> ", b"digraph { a [label=\"open", b"\x00\xff\x01garbage",
                 b"digraph { <a <b> ", b"digraph { /* open", b"{" * 5000, b"digraph {" + b"{" * 5000,
                 b"graph { a -> b }", b"digraph { a -- b }", b"strict strict graph {}"]:
        r = nop("-p", stdin=text)
        assert r.returncode == 1 and r.stderr.startswith(b"Error: <stdin>: syntax error in line 1"), text


def test_files_missing_and_stdin_among_them(nop, tmp_path):
    one = tmp_path / "one.gv"
    one.write_text("digraph one { a }")
    two = tmp_path / "two.gv"
    two.write_text("digraph two { b }")
    r = nop(str(one), str(tmp_path / "gone.gv"), "-", str(two), "-", stdin="digraph three { c -> }")
    assert r.stderr.decode() == (f"Can't open {tmp_path}/gone.gv\n"
                                 "Error: <stdin>: syntax error in line 1 near '}'\n")
    names = [line for line in r.stdout.decode().splitlines() if line.startswith("digraph")]
    assert names == ["digraph one {", "digraph two {"]
    # one unopened file OR one parse error: a bitwise OR, not a sum
    assert r.returncode == 1


def test_missing_file_status(nop, tmp_path):
    good = tmp_path / "good.gv"
    good.write_text("graph { a -- b }")
    r = nop(str(tmp_path / "a.gv"), str(tmp_path / "b.gv"), str(good))
    assert r.returncode == 2
    assert b"a -- b;" in r.stdout


def test_options(nop):
    r = nop("-?")
    assert (r.returncode, r.stdout, r.stderr) == (0, USAGE, b"")
    r = nop("-x")
    assert (r.returncode, r.stdout, r.stderr) == (1, USAGE, b"nop: option -x unrecognized\n")


def test_lost_output_is_an_error(nop):
    with open("/dev/full", "wb") as full:
        import subprocess
        r = subprocess.run([nop.path], input=b"digraph { a -> b }", stdout=full, stderr=subprocess.PIPE)
    assert r.returncode == 1 and b"error writing output" in r.stderr


def test_corpus_round_trips(nop, tmp_path):
    files = sorted(glob.glob(os.path.join(CORPUS, "*.gv")))
    assert len(files) >= 8
    for f in files:
        first = nop(f)
        assert first.returncode == 0 and first.stderr == b"", f
        again = nop(stdin=first.stdout)
        assert again.returncode == 0 and again.stdout == first.stdout, f
        original_graphs = nop("-p", f)
        assert original_graphs.returncode == 0
