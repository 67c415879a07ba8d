#!/usr/bin/python3
"""Checks the manual pages.

  check_man.py MAN_DIR PAGE... -- PROGRAM=PATH...

Every PAGE.1 in MAN_DIR must format without a warning (groff -man -ww, and
man --warnings).  For every PROGRAM given, its page must quote the usage
text the program prints, line for line, and name every option that the
program's help text names.
"""
import os
import re
import subprocess
import sys

# How each program shows its usage: arguments, and the lines of it that the
# page quotes (None: all of them).
USAGE = {
    "unflatten": (["-?"], None),
    "nop": (["-?"], None),
    "dirweigh": (["-h"], None),
    "weavecli-compile-keymap": (["--help"], 2),
    "weavecli-how-to-type": (["--help"], None),
    "jobrun": (["--help"], 2),
    "kvrule": (["--help"], 0),
}


def words(text):
    return " ".join(text.split())


def render(page):
    """The page as plain text, wide enough that no line is broken."""
    result = subprocess.run(
        ["groff", "-man", "-Tascii", "-P-c", "-P-b", "-P-u", "-rLL=400n", page],
        capture_output=True, text=True, check=True)
    return result.stdout


def main():
    split = sys.argv.index("--")
    man_dir, pages, programs = sys.argv[1], sys.argv[2:split], sys.argv[split + 1:]
    failures = []

    for name in pages:
        page = os.path.join(man_dir, name + ".1")
        if not os.path.isfile(page):
            failures.append(f"{name}: no page {page}")
            continue
        for command in (["groff", "-man", "-ww", "-z", page],
                        ["man", "--warnings", "-E", "ascii", "-l", page]):
            result = subprocess.run(command, capture_output=True, text=True,
                                    env=dict(os.environ, MANWIDTH="80", MAN_KEEP_FORMATTING="0"))
            if result.returncode != 0 or result.stderr.strip():
                failures.append(f"{name}: {' '.join(command[:2])}: {result.stderr.strip()}")
        text = render(page)
        if not re.search(r"^NAME\n\s+" + re.escape(name) + r" - ", text, re.M):
            failures.append(f"{name}: NAME section does not start with '{name} - '")

    for entry in programs:
        name, path = entry.split("=", 1)
        args, quoted = USAGE[name]
        # argv[0] is the bare name, as when the program is found on PATH.
        result = subprocess.run([name] + args, executable=path, capture_output=True, text=True)
        usage = result.stdout + result.stderr
        if not usage.strip():
            failures.append(f"{name}: prints no usage text")
            continue
        page_text = render(os.path.join(man_dir, name + ".1"))
        page_words = words(page_text)
        lines = [l for l in usage.splitlines() if l.strip()]
        if quoted is not None:
            lines = lines[:quoted]
        for line in lines:
            if words(line) not in page_words:
                failures.append(f"{name}: the page does not quote the usage line {line!r}")
        for option in sorted(set(re.findall(r"(?<![\w-])--?[A-Za-z][\w-]*", usage))):
            if not re.search(r"(?<![\w-])" + re.escape(option) + r"(?![\w-])", page_text):
                failures.append(f"{name}: the page does not name the option {option}")

    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if failures:
        return 1
    print(f"{len(pages)} pages, {len(programs)} programs: all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
