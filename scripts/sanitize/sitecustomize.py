"""Loaded by every interpreter of the sanitizer run (scripts/sanitize-tests.sh,
which puts this directory first on PYTHONPATH).

The sanitizer runtime is preloaded into the interpreter only: the children
that are not Python (PostgreSQL hangs under it) start without it, and a
Python child started as `sys.executable` goes through the wrapper beside this
file, which preloads it again.
"""

import os
import sys

if os.environ.get("QUORIX_SANITIZER_PRELOAD"):
    os.environ.pop("LD_PRELOAD", None)
    sys.executable = os.path.join(os.path.dirname(os.path.abspath(__file__)), "python")
