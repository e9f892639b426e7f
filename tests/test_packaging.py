"""The wheel's declared dependencies are the versions the lock installs."""

from __future__ import annotations

import re
import tomllib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def _name(text: str) -> str:
    return re.sub(r"[-_.]+", "-", text).lower()


def test_declared_dependencies_match_the_lock():
    lock = {}
    for line in (ROOT / "requirements" / "lock.txt").read_text().splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            name, version = line.split("==")
            lock[_name(name.split("[")[0])] = version
    declared = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["dependencies"]
    assert declared
    for requirement in declared:
        pin = requirement.split(";", 1)[0].strip()
        name, version = pin.split("==")
        assert lock.get(_name(name)) == version, requirement
