import os
import subprocess

import pytest

BIN = os.environ.get("GRAPH_TOOLS_BIN", "build/bin")
CORPUS = os.environ.get("GRAPH_CORPUS", os.path.join(os.path.dirname(__file__), "corpus"))


class Tool:
    def __init__(self, name):
        self.path = os.path.join(BIN, name)

    def __call__(self, *args, stdin="", cwd=None):
        return subprocess.run([self.path, *args], input=stdin.encode() if isinstance(stdin, str) else stdin,
                              capture_output=True, cwd=cwd, timeout=60)


@pytest.fixture
def unflatten():
    return Tool("unflatten")


@pytest.fixture
def nop():
    return Tool("nop")


def edges(dot_text):
    """Edge statements of written DOT, as (line without indentation)."""
    return [line.strip() for line in dot_text.splitlines() if "->" in line or "--" in line]
