"""Seeds run by dbt's own seed task on its worker threads, with the fixture
loader as the seed runner, as the seed command runs them."""

from __future__ import annotations

import gc
import warnings

import pytest


@pytest.fixture
def quorix_seed_task(monkeypatch, seed_project):
    """dbt's seed task with the fixture loader as its runner, each loader
    handed the raw profiles and the target in force."""
    import dbt.task.seed

    from quorix.runners.fixture_loader import QuorixFixtureLoader

    class QuorixSeedTask(dbt.task.seed.SeedTask):
        def get_runner_type(self, _):
            return QuorixFixtureLoader

        def get_runner(self, node):
            runner = super().get_runner(node)
            runner.set_quorix_context(seed_project.profiles, self.config.target_name)
            return runner

    monkeypatch.setattr(dbt.task.seed, "SeedTask", QuorixSeedTask)


def test_seeds_load_at_once_into_one_output(seed_project, quorix_seed_task):
    from dbt.cli.main import dbtRunner

    root = str(seed_project.root)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ResourceWarning)
        outcome = dbtRunner().invoke(["seed", "--project-dir", root, "--profiles-dir", root,
                                      "--target", "pg", "--threads", "4", "--quiet"])
        gc.collect()
    assert outcome.success, outcome.exception
    results = {r.node.name: r for r in outcome.result.results}
    assert {name: r.message for name, r in results.items()} == {
        "countries": "INSERT 3", "awkward": "INSERT 4", "header_only": "INSERT 0",
        "in_other_dir": "INSERT 1"}
    assert len({r.thread_id for r in results.values()}) > 1
    assert seed_project.pg("select count(*) from main.countries") == [(3,)]
    assert seed_project.pg("select count(*) from main.awkward") == [(4,)]
    assert seed_project.pg("select id from main.in_other_dir") == [(7,)]
    assert seed_project.pg("select count(*) from information_schema.tables"
                           " where table_name like '%quorix%'") == [(0,)]
