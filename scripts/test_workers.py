"""Prints how many pytest workers this machine runs the suite on: one per
two CPUs that this process may use (its affinity and its cgroup's quota),
at most one per 2 GiB of memory, at least one. A worker is more than one
process: its tests start the Sling engine, the DuckDB processes it drives
and a PostgreSQL server of its own, and the engine tells its DuckDB
process's answers apart by short timers that an overloaded machine
outlasts."""

from __future__ import annotations

import math
import os
from pathlib import Path

GIB_PER_WORKER = 2


def _cgroup_cpus() -> float | None:
    try:
        quota, period = Path("/sys/fs/cgroup/cpu.max").read_text().split()
    except (OSError, ValueError):
        return None
    return None if quota == "max" else int(quota) / int(period)


def _memory_bytes() -> int:
    total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    try:
        limit = Path("/sys/fs/cgroup/memory.max").read_text().strip()
    except OSError:
        return total
    return min(total, int(limit)) if limit.isdigit() else total


def workers() -> int:
    cpus = float(len(os.sched_getaffinity(0)))
    quota = _cgroup_cpus()
    if quota is not None:
        cpus = min(cpus, quota)
    by_memory = _memory_bytes() // (GIB_PER_WORKER * 2**30)
    return max(1, min(math.floor(cpus) // 2, by_memory))


if __name__ == "__main__":
    print(workers())
