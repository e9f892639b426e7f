"""Time of resolve_all_models on a synthetic manifest of 10,000 models and
2,000 sources (target: under 0.5 s, growing linearly).

Run: .venv/bin/python bench/resolve_all_models.py [models] [sources]
"""

from __future__ import annotations

import logging
import random
import sys
import time
from types import SimpleNamespace as NS

from quorix.config.placement_planner import resolve_all_models


def synthetic_manifest(n_models: int, n_sources: int, seed: int = 7):
    rng = random.Random(seed)
    sources = {
        f"source.bench.src{i % 50}.t{i}": NS(
            source_name=f"src{i % 50}", name=f"t{i}", schema="raw", identifier=None
        )
        for i in range(n_sources)
    }
    source_ids = list(sources)
    nodes = {}
    targets = [None] * 8 + ["warehouse", "lake"]
    for i in range(n_models):
        deps = rng.sample(source_ids, 2)
        if i:
            deps += [f"model.bench.m{rng.randrange(i)}"]
        target = rng.choice(targets)
        nodes[f"model.bench.m{i}"] = NS(
            name=f"m{i}",
            unique_id=f"model.bench.m{i}",
            resource_type="model",
            config=NS(target=target, _extra={}),
            depends_on=NS(nodes=deps),
            language="python" if i % 20 == 0 else "sql",
        )
    for i in range(n_models // 10):  # seeds and tests are walked past
        nodes[f"seed.bench.s{i}"] = NS(resource_type="seed", unique_id=f"seed.bench.s{i}")
    return NS(nodes=nodes, sources=sources)


def main() -> None:
    n_models = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    n_sources = int(sys.argv[2]) if len(sys.argv) > 2 else 2_000
    # The per-model log lines go nowhere, as under a framework at warning level.
    logging.basicConfig(level=logging.WARNING)
    print(f"resolve_all_models: {n_models} models, {n_sources} sources")
    # Half the size first, to show the growth.
    for models, srcs in ((n_models // 2, n_sources // 2), (n_models, n_sources)):
        best = time_one(models, srcs)
        print(f"  {models:>6} models: total {best * 1e3:7.1f} ms (best of 5), "
              f"{best / models * 1e6:.2f} us per model")


def time_one(n_models: int, n_sources: int) -> float:
    manifest = synthetic_manifest(n_models, n_sources)
    links = {f"src{i}": ("warehouse" if i % 3 == 0 else "dev") for i in range(0, 50, 2)}
    outputs = {
        "dev": {"type": "postgres"},
        "warehouse": {"type": "snowflake"},
        "lake": {"type": "s3"},
    }
    best = float("inf")
    for _ in range(5):
        start = time.perf_counter()
        resolved = resolve_all_models(manifest, "dev", links, None, outputs)
        best = min(best, time.perf_counter() - start)
    assert len(resolved) == n_models
    return best


if __name__ == "__main__":
    main()
