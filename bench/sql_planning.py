"""Timings of SQL planning and rewriting.

- apply_replacements and rewrite_this on a ~200 KB compiled SQL with 300
  replacement keys (and on 1/4, 1/2 and 2x that size, to show how the cost
  grows);
- optimize_extractions on a 20-way join.

Run: .venv/bin/python bench/sql_planning.py
"""

from __future__ import annotations

import time

from quorix.federation.optimizer import optimize_extractions
from quorix.pipeline.query_reshaper import apply_replacements, build_source_replacements, rewrite_this

KEYS = 300


def compiled_sql(target_bytes: int) -> str:
    """A dbt-like compiled model: CTEs over 300 sources in all four forms,
    with comments, literals and long names that begin with mapped ones."""
    parts, i = ["with"], 0
    size = 0
    while size < target_bytes:
        k = i % KEYS
        form = [f'"wh"."raw_{k % 7}"."t{k}"', f"wh.raw_{k % 7}.t{k}", f'"raw_{k % 7}"."t{k}"', f"raw_{k % 7}.t{k}"][i % 4]
        block = (
            f"  cte_{i} as (\n"
            f"    -- reads {form}\n"
            f"    select a.id, a.amount * 2 as doubled, 'raw_{k % 7}.t{k}' as origin, b.note\n"
            f"    from {form} a\n"
            f"    left join raw_{k % 7}.t{k}_archive b on a.id = b.id\n"
            f"    where a.updated_at > (select max(updated_at) from analytics.orders) and a.kind <> 'x'\n"
            f"  ),\n"
        )
        parts.append(block)
        size += len(block)
        i += 1
    parts.append("  final as (select 1 as x)\nselect * from final\n")
    return "".join(parts)


def best_of(fn, repeat=7):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def main() -> None:
    nodes = [("wh", f"raw_{k % 7}", f"t{k}", f"src_{k}__t{k}") for k in range(KEYS)]
    print(f"text rewriting, {KEYS} keys")
    for factor in (0.25, 0.5, 1, 2):
        sql = compiled_sql(int(200_000 * factor))
        replacements = build_source_replacements(sql, nodes)
        # All four forms of every source, as the ref rewrite stores them.
        full_map = {}
        for db, schema, name, cache in nodes:
            for form in (f'"{db}"."{schema}"."{name}"', f"{db}.{schema}.{name}", f'"{schema}"."{name}"', f"{schema}.{name}"):
                full_map[form] = cache
        t_build = best_of(lambda: build_source_replacements(sql, nodes))
        t_apply = best_of(lambda: apply_replacements(sql, replacements))
        t_apply_all = best_of(lambda: apply_replacements(sql, full_map))
        t_this = best_of(lambda: rewrite_this(sql, "orders", "wh", "analytics", "__model__orders"))
        print(
            f"  {len(sql) / 1000:6.0f} KB: build_source_replacements {t_build:6.2f} ms "
            f"({len(replacements)} found), apply_replacements {t_apply:6.2f} ms "
            f"({len(full_map)} keys: {t_apply_all:6.2f} ms), rewrite_this {t_this:6.2f} ms"
        )

    tables = [f"src{i}__t{i}" for i in range(20)]
    joins = " ".join(f"join {t} j{i} on j{i}.id = j{i - 1}.id" for i, t in enumerate(tables) if i)
    conds = " and ".join(f"j{i}.kind = 'k{i}' and j{i}.amount > {i}" for i in range(20))
    sql = f"select * from {tables[0]} j0 {joins} where {conds} limit 100"
    table_map = {t: t for t in tables}
    plans = optimize_extractions(sql, table_map)
    pushed = sum(len(p.predicates) for p in plans.values())
    t_opt = best_of(lambda: optimize_extractions(sql, table_map), repeat=5)
    print(f"optimize_extractions, 20-way join ({len(sql)} bytes, {pushed} conditions pushed): {t_opt:.1f} ms")


if __name__ == "__main__":
    main()
