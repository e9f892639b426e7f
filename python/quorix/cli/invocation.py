"""What one ``quorix`` command builds once and hands to dbt's runners.

Host code. dbt's own tasks run the graph; the subclasses here only choose
the engine's runners (the node executor for models, the fixture loader for
seeds) and hand each runner its context as dbt's task builds it
(``get_runner``). The :class:`Invocation` holds what every runner shares:
the credential catalog, the placements, the raw profiles and the one local
cache of the project; it is built after dbt has parsed the project and
released when the command ends.
"""

from __future__ import annotations

import contextlib
import fcntl
import importlib
import json
import logging
import os
import sys
import threading
from typing import Any

import click

from dbt.node_types import NodeType
from dbt.task.build import BuildTask
from dbt.task.run import RunTask
from dbt.task.seed import SeedTask
from dbt.task.printer import print_run_end_messages

from quorix.cli import interrupts
from quorix.cli.inputs import BadInput, check_model_targets, check_source_connections

logger = logging.getLogger("quorix.cli")

NODE_EXECUTOR = ("quorix.runners.node_executor", "QuorixNodeExecutor")
FIXTURE_LOADER = ("quorix.runners.fixture_loader", "QuorixFixtureLoader")
RETRACT_TASK = ("quorix.tasks.retract", "QuorixRetractTask")
SCRIPT_STAGE = "quorix.pipeline.script_stage"

# How long an interruption waits for the Python models whose code is running
# to stop before the command ends without them.
PYTHON_MODEL_GRACE_SECONDS = 5.0


def engine_class(module_name: str, class_name: str) -> type:
    """A class of the engine, or BadInput naming the module that is missing."""
    try:
        module = importlib.import_module(module_name)
    except ImportError as exc:
        raise BadInput(f"the engine module {module_name} cannot be loaded ({exc}): "
                       "rebuild the package (scripts/setup.sh)") from None
    return getattr(module, class_name)


class CacheHold:
    """The project's cache taken by one command: a lock on
    `.quorix/cache.lock` (a POSIX lock, which goes with the process however
    it ends), the file naming the command that holds it. A second command of
    the project that would use the cache meanwhile is refused at once, naming
    the first: its runs would each fail on the cache file's lock, or wait for
    a command that may run for hours."""

    FILE = "cache.lock"

    def __init__(self, project_dir: str) -> None:
        directory = os.path.join(project_dir, ".quorix")
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, self.FILE)
        self._fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o600)
        try:
            fcntl.lockf(self._fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            holder = self._holder()
            os.close(self._fd)
            raise BadInput(f"the project's cache ({os.path.join(directory, 'cache.duckdb')}) is "
                           f"held by another quorix command{holder}; run this one once it has "
                           "ended") from None
        held = {"pid": os.getpid(), "command": _command_line()}
        os.ftruncate(self._fd, 0)
        os.pwrite(self._fd, json.dumps(held).encode(), 0)

    def _holder(self) -> str:
        """The holder as the message names it, " (pid 1234: quorix run -s
        big)", as far as the file tells; "" where it tells nothing."""
        try:
            held = json.loads(os.pread(self._fd, 65536, 0) or b"{}")
        except (OSError, ValueError):
            return ""
        if not isinstance(held, dict) or not isinstance(held.get("pid"), int):
            return ""
        command = held.get("command")
        named = f": {command}" if isinstance(command, str) and command else ""
        return f" (pid {held['pid']}{named})"

    def release(self) -> None:
        if self._fd is not None:
            os.close(self._fd)  # the lock goes with it
            self._fd = None


def _command_line() -> str:
    """This command as it was typed, as far as the process tells it."""
    try:
        with open(f"/proc/{os.getpid()}/cmdline", "rb") as f:
            argv = f.read().split(b"\0")
    except OSError:
        argv = [a.encode() for a in sys.argv]
    words = [os.path.basename(a.decode(errors="replace")) if i < 2 else a.decode(errors="replace")
             for i, a in enumerate(w for w in argv if w)]
    # "python .../quorix run -s x" is shown as "quorix run -s x".
    while len(words) > 1 and words[0].startswith("python"):
        words.pop(0)
    return " ".join(words)


class Invocation:
    """The shared context of one command's runners."""

    def __init__(self, flags, config, manifest, models: bool = True,
                 seed_target: str | None = None) -> None:
        from quorix.config.credential_catalog import CredentialCatalog

        self.project_dir = str(flags.PROJECT_DIR)
        self.target_name = config.target_name
        # Where the seeds go: the target in force, or the bucket given as the
        # target while dbt runs on another one.
        self.seed_target = seed_target or config.target_name
        self.catalog = CredentialCatalog(config.target_name, str(flags.PROFILES_DIR),
                                         self.project_dir)
        self.raw_profiles = self.catalog.raw_profiles
        self.resolutions: dict = {}
        # The nodes the engine refuses for their names: they create nothing.
        self.name_refused: set = set()
        self.cache = None
        self.cache_hold = None
        if models:
            from quorix.config.origin_links import load_origin_links
            from quorix.federation.local_vault import LocalVault

            check_model_targets(manifest, self.catalog.all_outputs)
            origin_links = load_origin_links(self.project_dir)
            check_source_connections(origin_links, self.catalog.all_outputs)
            # A full refresh forgets the results of the models it selects
            # only, each as its run starts.
            self.cache_hold = CacheHold(self.project_dir)
            self.cache = LocalVault(project_dir=self.project_dir)
            self._place(manifest, origin_links)

    def _place(self, manifest, origin_links) -> None:
        from quorix.config.placement_planner import resolve_all_models

        report_checks(self.project_dir, self.catalog, origin_links)
        self.resolutions = resolve_all_models(manifest, self.catalog.default_target, origin_links,
                                              self.catalog.cli_target, self.catalog.all_outputs)
        for uid, resolved in sorted(self.resolutions.items()):
            logger.debug("QUORIX [%s]: road %s, target %s", resolved.model_name,
                         resolved.execution_path.value, resolved.target)

    def on_target_in_force(self, unique_id: str) -> bool:
        """Whether the node lives on the target in force: every node but a
        model placed on another target."""
        resolution = self.resolutions.get(unique_id)
        return resolution is None or resolution.target == self.target_name

    def check_tables(self, manifest) -> None:
        """Two nodes written to one table on one target, and a node named like
        the engine's scratch tables, are refused before anything runs: the
        second would be built over the first's rows, or dropped by another
        node's build."""
        from quorix.config.placement_planner import (
            engine_name_refusal, name_refused_nodes, shared_table_refusal)

        refusal = engine_name_refusal(manifest) or shared_table_refusal(
            manifest, self.resolutions, self.catalog.all_outputs, self.target_name,
            self.seed_target)
        if refusal:
            raise BadInput(refusal)
        self.name_refused = set(name_refused_nodes(
            manifest, self.resolutions, self.catalog.all_outputs, self.target_name,
            self.seed_target))

    def creates_schema(self, unique_id: str) -> bool:
        """Whether dbt creates the node's schema on the target in force before
        the graph runs: not for a model that lives on another target, nor for
        a node that the engine refuses for its name."""
        return self.on_target_in_force(unique_id) and unique_id not in self.name_refused

    def hand_over(self, runner) -> None:
        """Gives a runner built by dbt's task the context it needs."""
        resource_type = getattr(runner.node, "resource_type", None)
        if resource_type == NodeType.Model and hasattr(runner, "set_quorix_context"):
            resolution = self.resolutions.get(runner.node.unique_id)
            if resolution is not None:
                runner.set_quorix_context(resolution=resolution, profiles=self.raw_profiles,
                                          cache=self.cache, credential_catalog=self.catalog)
        elif resource_type == NodeType.Seed and hasattr(runner, "set_quorix_context"):
            runner.set_quorix_context(profiles=self.raw_profiles, target_name=self.seed_target)

    def set_cache_aside_if_damaged(self, results) -> None:
        """A node that failed on a damaged cache file (a block of data that
        opening the cache does not read): the file is read whole and, when
        DuckDB finds it damaged, moved aside, so that the next command builds
        the cache again instead of failing the same way."""
        if self.cache is None:
            return
        from quorix.federation.local_vault import names_damaged_database

        if any(names_damaged_database(str(getattr(result, "message", None) or ""))
               for result in results):
            self.cache.set_aside_if_damaged()

    def release(self) -> None:
        from quorix.tasks.docs import release_output_adapters

        release_output_adapters()
        if self.cache is not None:
            self.cache.close_and_release()
        if self.cache_hold is not None:
            self.cache_hold.release()


def report_checks(project_dir: str, catalog, origin_links=None) -> list[str]:
    """The default-target change check and the origin-link check, as warnings."""
    from quorix.config.origin_links import load_origin_links, validate_origin_links
    from quorix.config.snapshot_ledger import check_target_changes

    default = catalog.default_target
    messages: list[str] = []
    if default in catalog.all_outputs:
        messages += check_target_changes(project_dir, default, catalog.get_output_config(default))
    if origin_links is None:
        origin_links = load_origin_links(project_dir)
    messages += validate_origin_links(origin_links, catalog.raw_profiles, default)
    for message in messages:
        logger.warning("%s", message)
    return list(messages)


def _transfer_driver():
    try:
        return importlib.import_module("quorix.extraction.transfer_driver")
    except ImportError:
        return None


def _stop_python_models() -> None:
    """Interrupts the code of the Python models under way. dbt's cancel waits
    for every runner thread, so a model that does not stop (its code catches
    the interrupt, or waits in a call that cannot be interrupted) would keep
    the command from ending: then the command ends at once, without it. The
    model loads nothing, and its process's locks go with the process."""
    try:
        stage = importlib.import_module(SCRIPT_STAGE)
    except ImportError:
        return
    left = stage.stop_python_models(PYTHON_MODEL_GRACE_SECONDS)
    if not left:
        return
    interrupted = isinstance(sys.exc_info()[1], KeyboardInterrupt) or interrupts.requested()
    message = (f"{left} Python model(s) did not stop within {PYTHON_MODEL_GRACE_SECONDS:g} s of "
               "the interruption; the command ends without waiting for them")
    logger.error("QUORIX: %s", message)
    # A stop ends with its one line, whatever the models' code was doing.
    click.echo(interrupts.INTERRUPTED_LINE if interrupted else f"Error: {message}", err=True)
    interrupts.end_now(2 if interrupted else 1)


@contextlib.contextmanager
def _statements_cancelled():
    """Cancels the statements under way on every target's connections now,
    and again while the block runs: a runner whose statement was cancelled
    may go on to another that waits (the put-back of a failed swap on a
    locked table), and dbt's cancel waits for every runner."""
    done = threading.Event()
    interrupts.cancel_statements()
    thread = threading.Thread(target=interrupts.cancel_again, args=(done,), name="quorix-cancel",
                              daemon=True)
    thread.start()
    try:
        yield
    finally:
        done.set()


class _QuorixRunners:
    """Hands every runner that dbt's task builds the invocation's context."""

    quorix: Invocation | None = None

    def get_runner(self, node):
        interrupts.raise_if_requested()  # a stop that something below swallowed
        runner = super().get_runner(node)
        if self.quorix is not None:
            self.quorix.hand_over(runner)
        return runner

    def get_model_schemas(self, adapter, selected_uids):
        # dbt creates (and lists) the schemas of the selected models on the
        # target in force; a model that lives on another target has its
        # schema there, which its own road makes, and a node refused for its
        # name has none.
        if self.quorix is not None:
            selected_uids = {uid for uid in selected_uids if self.quorix.creates_schema(uid)}
        return super().get_model_schemas(adapter, selected_uids)

    def task_end_messages(self, results) -> None:
        self.summarise(results)
        # The summary is the command's last word: a signal from here keeps
        # the outcome it tells.
        interrupts.settle_at_summary(0 if self.interpret_results(results) else 1)

    def summarise(self, results) -> None:
        super().task_end_messages(results)

    def _cancel_connections(self, pool):
        # An interrupt (or a fail-fast stop): the engine's runs end first and
        # the command waits for them; dbt's cancel then opens the targets'
        # connections, which a running engine may hold (a DuckDB file's lock),
        # and waits for the runners. Nothing is swapped or appended after this.
        # The Python models' code under way is interrupted too, and the
        # statements on every target (dbt cancels those of the target in
        # force only): a runner blocked in its database driver never sees the
        # signal.
        driver = _transfer_driver()
        if driver is not None:
            driver.interrupt_transfers()
            _stop_python_models()
        with _statements_cancelled():
            super()._cancel_connections(pool)


class QuorixRunTask(_QuorixRunners, RunTask):
    def get_runner_type(self, node):
        return engine_class(*NODE_EXECUTOR)


class QuorixSeedTask(_QuorixRunners, SeedTask):
    def get_runner_type(self, node):
        return engine_class(*FIXTURE_LOADER)

    def create_schemas(self, adapter, required_schemas) -> None:
        # Seeds into a bucket create nothing on the target that dbt runs on.
        if self.quorix is not None and self.quorix.seed_target != self.quorix.target_name:
            return
        super().create_schemas(adapter, required_schemas)

    def summarise(self, results) -> None:
        # The engine's seed results carry no table to show.
        print_run_end_messages(results)


class QuorixBuildTask(_QuorixRunners, BuildTask):
    """Seeds, then models, in the graph's order; no tests, snapshots or others."""

    RESOURCE_TYPES = (NodeType.Seed, NodeType.Model)

    def resource_types(self, no_unit_tests: bool = False) -> list:
        return [t for t in super().resource_types(no_unit_tests) if t in self.RESOURCE_TYPES]

    def get_runner_type(self, node):
        if node.resource_type == NodeType.Seed:
            return engine_class(*FIXTURE_LOADER)
        if node.resource_type == NodeType.Model:
            return engine_class(*NODE_EXECUTOR)
        return None

    def summarise(self, results) -> None:
        super().summarise(results)
        not_run = self.not_run()
        if not_run:
            logger.warning("quorix build did not run %s that the selection holds: it loads seeds"
                           " and runs models only (dbt build runs them)", not_run)

    def not_run(self) -> str:
        """The selected nodes that dbt's build would run and this one does
        not ("2 data tests and 1 snapshot"), or "" when there are none."""
        from dbt.graph import ResourceTypeSelector

        others = [t for t in BuildTask.resource_types(self) if t not in self.RESOURCE_TYPES]
        if not others or self.graph is None or self.manifest is None:
            return ""
        selector = ResourceTypeSelector(graph=self.graph, manifest=self.manifest,
                                        previous_state=self.previous_state,
                                        resource_types=others, selectors=self.config.selectors)
        counts: dict[tuple[str, str], int] = {}
        for uid in selector.get_selected(self.get_selection_spec()):
            kind = self.manifest.expect(uid).resource_type
            names = _NOT_RUN_NAMES.get(kind, (str(kind), f"{kind}s"))
            counts[names] = counts.get(names, 0) + 1
        parts = [f"{n} {one if n == 1 else many}" for (one, many), n in sorted(counts.items())]
        return " and ".join(", ".join(parts).rsplit(", ", 1)) if parts else ""


# What dbt's build runs beside seeds and models, as a user names it.
_NOT_RUN_NAMES = {NodeType.Test: ("data test", "data tests"),
                  NodeType.Unit: ("unit test", "unit tests"),
                  NodeType.Snapshot: ("snapshot", "snapshots"),
                  NodeType.SavedQuery: ("saved query", "saved queries")}


def run_graph(task_class, flags, config, manifest, catalogs: Any = None,
              seed_target: str | None = None):
    """Runs one of the tasks above with its invocation context; (results, success).
    `seed_target` is the bucket that the seeds go to when it is not the target
    that dbt runs on."""
    models = task_class is not QuorixSeedTask
    driver = _transfer_driver()
    if driver is not None:
        driver.resume_transfers()  # an earlier command in this process may have been interrupted
    # A stop that dbt's steps swallowed ends the command before anything runs.
    interrupts.raise_if_requested()
    invocation = Invocation(flags, config, manifest, models=models, seed_target=seed_target)
    try:
        interrupts.raise_if_requested()
        invocation.check_tables(manifest)
        # A missing engine module stops the command before anything runs.
        if models:
            engine_class(*NODE_EXECUTOR)
        if task_class is not QuorixRunTask:
            engine_class(*FIXTURE_LOADER)
        from quorix.tasks.docs import release_file_between_scopes

        release_file_between_scopes(getattr(config, "credentials", None))
        task = task_class(flags, config, manifest, catalogs=catalogs)
        task.quorix = invocation
        results = task.run()
        interrupts.raise_if_requested()
        invocation.set_cache_aside_if_damaged(results)
        return results, task.interpret_results(results)
    finally:
        invocation.release()
