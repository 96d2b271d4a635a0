"""Shared behaviour of the fake macOS tools.

Every fake appends its argument vector as one JSON line to $VELARIN_FAKE_DIR/calls and reads
what it should do from files in that folder:
  <tool>.out   printed instead of the default output
  <tool>.fail  lines of text; a call whose joined arguments contain one of them fails
"""

import json
import os
import sys


def fake_dir():
    return os.environ.get("VELARIN_FAKE_DIR", "")


def record(tool, argv):
    d = fake_dir()
    if not d:
        return
    with open(os.path.join(d, "calls"), "a", encoding="utf-8") as f:
        f.write(json.dumps([tool] + argv, ensure_ascii=False) + "\n")


def read(name):
    d = fake_dir()
    if not d:
        return None
    try:
        with open(os.path.join(d, name), encoding="utf-8") as f:
            return f.read()
    except FileNotFoundError:
        return None


def should_fail(tool, argv):
    patterns = read(tool + ".fail")
    if patterns is None:
        return False
    joined = " ".join(argv)
    return any(p and p in joined for p in patterns.splitlines())


def run(tool, default_output=""):
    argv = sys.argv[1:]
    record(tool, argv)
    if should_fail(tool, argv):
        sys.stderr.write(f"{tool}: fake failure: {' '.join(argv)}\n")
        sys.exit(1)
    out = read(tool + ".out")
    sys.stdout.write(default_output if out is None else out)
    sys.exit(0)
