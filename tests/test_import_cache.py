"""The engine's import table: every module the engine calls is one named
entry there, each entry names a module that imports, and no module of the
engine names an import path of its own."""

from __future__ import annotations

import json
import re
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TABLE = ROOT / "src" / "py" / "include" / "quorix" / "py" / "imports.hpp"
ENTRY = re.compile(r'ModuleEntry (\w+)\{"([^"]+)"\}')


def _entries():
    """(section comment, entry name, module path) in the order written."""
    section, found = "", []
    for line in TABLE.read_text().splitlines():
        if line.startswith("// ") and line.endswith("."):
            section = line
        if match := ENTRY.search(line):
            found.append((section, *match.groups()))
    return found


def test_entries_are_distinct():
    entries = _entries()
    assert len(entries) > 40
    names = [name for _, name, _ in entries]
    paths = [path for _, _, path in entries]
    assert len(set(names)) == len(names)
    assert len(set(paths)) == len(paths)


def test_every_entry_imports():
    # A fresh interpreter, so that the imports neither depend on nor change
    # what this test process has loaded.
    entries = _entries()
    script = (
        "import importlib, json, sys\n"
        "result = {}\n"
        "for path in json.loads(sys.argv[1]):\n"
        "    try:\n"
        "        importlib.import_module(path)\n"
        "        result[path] = None\n"
        "    except ModuleNotFoundError as error:\n"
        "        result[path] = error.name\n"
        "print(json.dumps(result))\n")
    paths = [path for _, _, path in entries]
    answer = subprocess.run([sys.executable, "-c", script, json.dumps(paths)], check=True,
                            capture_output=True, text=True, timeout=300)
    missing = json.loads(answer.stdout.splitlines()[-1])
    for section, name, path in entries:
        if missing[path] is None:
            continue
        # Only an optional library may be absent, and only as a whole
        # package, never through a module it fails to find itself.
        assert section.startswith("// Libraries"), (name, path, missing[path])
        assert path == missing[path] or path.startswith(missing[path] + "."), (name, path)


def test_modules_import_through_the_table():
    literal = re.compile(r'\b(import_module|try_import|require_module)\("')
    offenders = []
    for source in sorted((ROOT / "src").rglob("*.cpp")):
        for number, line in enumerate(source.read_text().splitlines(), 1):
            if literal.search(line):
                offenders.append(f"{source.relative_to(ROOT)}:{number}: {line.strip()}")
    assert offenders == []
