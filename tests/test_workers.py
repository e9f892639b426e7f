"""How scripts/test.sh spreads the suite over workers: the count the machine
gives, and the files that tests/conftest.py schedules by name."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

from .conftest import LONG_FILES, SPREAD_FILES

ROOT = Path(__file__).resolve().parents[1]


def test_scheduled_files_exist_and_are_listed_once():
    # A renamed file would silently fall back to the plain order.
    for path in [*SPREAD_FILES, *LONG_FILES]:
        assert (ROOT / path).is_file(), path
    assert len(set(LONG_FILES)) == len(LONG_FILES)
    assert not set(LONG_FILES) & SPREAD_FILES


def test_worker_count_comes_from_the_machine():
    done = subprocess.run([sys.executable, str(ROOT / "scripts" / "test_workers.py")],
                          capture_output=True, text=True, timeout=60, check=True)
    assert 1 <= int(done.stdout) <= len(os.sched_getaffinity(0))
