"""The ``quorix`` commands, on dbt-core's own command line and tasks.

Host code. Every command takes dbt's options (the same names, defaults and
environment variables) and runs through dbt's own steps: flags, profile,
project, runtime configuration, parsed manifest, then a dbt task. ``run``,
``seed`` and ``build`` use dbt's tasks with the engine's runners
(:mod:`quorix.cli.invocation`); ``retract`` the engine's retract task;
``sync`` provisions the engine's tools. Exit codes are dbt's: 0 success,
1 a node failed, 2 the invocation could not run.
"""

from __future__ import annotations

import contextlib
import dataclasses
import functools
import importlib.metadata
import logging

import click
from click.core import ParameterSource
from click.exceptions import Exit
from dbt.cli import params as p
from dbt.cli import requires
from dbt.cli.exceptions import ResultExit
from dbt.cli.main import global_flags
from dbt.cli.resolvers import default_profiles_dir, default_project_dir

from quorix.cli import inputs, interrupts, invocation
from quorix.cli.inputs import BadInput
from quorix.cli.logs import EngineLog, secret_values

_BAD_INPUT = "quorix_bad_input"
_INTERRUPTED = "quorix_interrupted"
SEED_TARGET = "quorix_seed_target"  # a bucket that seeds go to while dbt runs on another target
INTERRUPTED_LINE = interrupts.INTERRUPTED_LINE


def _version() -> str:
    def of(package: str) -> str:
        try:
            return importlib.metadata.version(package)
        except importlib.metadata.PackageNotFoundError:
            return "unknown"

    return f"quorix {of('quorix')} (dbt-core {of('dbt-core')})"


class Interrupted(Exit):
    """The end of a stopped command, its line said."""


def interrupted_exit() -> Interrupted:
    """Ctrl-C or SIGTERM, at any point of the command: one line and exit code
    2, dbt's code for an interrupt."""
    logging.getLogger("quorix.cli").debug("QUORIX: the command was interrupted")
    click.echo(INTERRUPTED_LINE, err=True)
    return Interrupted(2)


@contextlib.contextmanager
def ends_when_stopped():
    """Any way out of the block once a stop was asked for (or an interrupt)
    ends the command with the one line: what a library made of the interrupt
    (a field error of dbt's saved parse) is not the command's failure."""
    try:
        yield
    except Interrupted:
        raise
    except BaseException as exc:
        if interrupts.is_stop(exc):
            raise interrupted_exit() from None
        raise
    if interrupts.requested():
        raise interrupted_exit()


def _fail(message: str) -> Exit:
    logging.getLogger("quorix.cli").debug("QUORIX: %s", message)
    click.echo(f"Error: {message}", err=True)
    return Exit(2)


def guarded(profile: bool = True, plugin: bool = True):
    """Checks the input first (one line and exit 2 when it is bad) and keeps
    the engine's log file open for the command. Goes above dbt's postflight."""

    def decorator(func):
        @functools.wraps(func)
        def wrapper(ctx: click.Context, **kwargs):
            with ends_when_stopped():
                return run_guarded(ctx, func, kwargs)

        def run_guarded(ctx: click.Context, func, kwargs):
            params = ctx.params
            before = _given_before_command(ctx)
            params.update(before)
            try:
                project_dir = inputs.project_dir_of(params.get("project_dir"))
                found = None
                if profile:
                    found = inputs.read_profile(project_dir, params.get("profiles_dir"),
                                                params.get("profile"), params.get("target"))
                    if plugin and ctx.info_name == "seed" and inputs.is_bucket(found):
                        # dbt's steps run on the default target; the seeds go
                        # to the bucket.
                        home = inputs.seed_home(found)
                        inputs.require_plugin(dataclasses.replace(found, target=home))
                        ctx.meta[SEED_TARGET] = found.target
                        params["target"] = home
                        if "target" in before:  # dbt reads it there too
                            ctx.parent.params["target"] = home
                    elif plugin:
                        inputs.require_plugin(found)
            except BadInput as exc:
                raise _fail(str(exc)) from None
            ctx.meta["quorix_profile"] = found
            secrets = secret_values(found.outputs.values()) if found else []
            log = EngineLog(project_dir, secrets, console_level=params.get("log_level") or "info",
                            quiet=bool(params.get("quiet")))
            logging.getLogger("quorix.cli").debug("QUORIX: quorix %s started", ctx.info_name)
            try:
                with ends_when_stopped():
                    try:
                        return func(ctx, **kwargs)
                    except ResultExit:
                        message = (ctx.obj or {}).get(_BAD_INPUT)
                        if message:
                            raise _fail(message) from None
                        if ctx.meta.get(_INTERRUPTED) or (ctx.obj or {}).get(_INTERRUPTED):
                            raise KeyboardInterrupt from None
                        raise
            finally:
                log.close()

        return wrapper

    return decorator


def _given_before_command(ctx: click.Context) -> dict:
    """dbt's global flags given before the command (``quorix --quiet run``)
    that the command takes too. As in dbt, such a flag given on the command
    line wins over the command's own value (dbt's flags read both levels)."""
    parent = ctx.parent
    if parent is None:
        return {}
    given = {}
    for name, value in parent.params.items():
        if name in ctx.params and parent.get_parameter_source(name) not in (
                None, ParameterSource.DEFAULT, ParameterSource.ENVIRONMENT):
            given[name] = value
    return given


def _global_options(func):
    """dbt's global flags on the command group, so that they may stand before
    the command as with dbt; its --version is the group's own."""
    func = global_flags(func)
    func.__click_params__ = [o for o in func.__click_params__ if o.name != "version"]
    return func


def reports_bad_input(func):
    """Turns BadInput raised after dbt has started into the one-line failure,
    and an interrupt (dbt's task has cancelled its runs) into exit code 2:
    dbt's postflight would print either as an unexpected error with its stack
    trace."""

    @functools.wraps(func)
    def wrapper(ctx: click.Context, **kwargs):
        try:
            return func(ctx, **kwargs)
        except BadInput as exc:
            ctx.obj[_BAD_INPUT] = str(exc)
            return None, False
        except BaseException as exc:
            if not interrupts.is_stop(exc):
                raise
            ctx.obj[_INTERRUPTED] = True
            return None, False

    return wrapper


def interruptible_steps(func):
    """Ctrl-C while dbt's steps load the project: dbt's postflight would print
    it with its stack trace. The command ends quietly instead (dbt's own lines
    stop there), and the guard above says so in one line. A stop that dbt's
    steps swallowed (or turned into another error) ends it here too."""

    @functools.wraps(func)
    def wrapper(ctx: click.Context, **kwargs):
        try:
            interrupts.raise_if_requested()
            result = func(ctx, **kwargs)
            interrupts.raise_if_requested()
            return result
        except BaseException as exc:
            if not interrupts.is_stop(exc):
                raise
            from dbt_common.events.event_manager_client import cleanup_event_logger

            ctx.meta[_INTERRUPTED] = True
            cleanup_event_logger()
            return None, False

    return wrapper


def dbt_steps(func):
    """dbt's steps up to the parsed manifest, below the input checks."""
    for step in (requires.manifest, requires.runtime_config, requires.project, requires.profile,
                 requires.preflight, interruptible_steps, requires.postflight):
        func = step(func)
    return func


def _dir_option(name: str, envvar: str, default, help: str):
    # dbt's own option, without its existence check: the input checks below
    # say what is missing in one line.
    names = p.EngineEnvVar(envvar)
    return click.option(name, envvar=[names.name, names.old_name], default=default, help=help,
                        type=click.Path(file_okay=False))


profiles_dir = _dir_option(
    "--profiles-dir", "DBT_PROFILES_DIR", default_profiles_dir,
    "Directory of profiles.yml. Default: DBT_PROFILES_DIR, else the working directory when it "
    "holds one, else ~/.dbt.")
project_dir = _dir_option(
    "--project-dir", "DBT_PROJECT_DIR", default_project_dir,
    "Directory of dbt_project.yml. Default: the working directory or the first parent that "
    "holds one.")


@click.group(
    context_settings={"help_option_names": ["-h", "--help"]},
    no_args_is_help=True,
    epilog="Each command takes dbt's options; see 'quorix COMMAND --help'.",
)
@click.version_option(message=_version(), package_name="quorix", prog_name="quorix")
@_global_options
@p.show_resource_report
def quorix(**kwargs):
    """Quorix: dbt projects whose models each run on their own connection."""


# Options that every project command takes, and those of node selection.
PROJECT = (profiles_dir, project_dir, p.target_path, p.threads, p.vars)
SELECTION = (p.select, p.selector, p.exclude)
# dbt's options of running models, as its run command has them.
RUNNING = (p.full_refresh, p.empty, p.event_time_start, p.event_time_end, p.sqlparse_options,
           p.sample)


def project_command(name: str, *options, short_help: str | None = None):
    """A command with dbt's options and steps up to the parsed manifest; its
    body gets the click context and returns (result, success)."""

    def decorator(func):
        func = guarded()(dbt_steps(reports_bad_input(func)))
        for option in reversed((*options, *PROJECT)):
            func = option(func)
        func = click.pass_context(global_flags(func))
        return quorix.command(name, short_help=short_help)(func)

    return decorator


def _graph(task_class, ctx, seed_target: str | None = None):
    obj = ctx.obj
    return invocation.run_graph(task_class, obj["flags"], obj["runtime_config"], obj["manifest"],
                                obj.get("catalogs"), seed_target=seed_target)


@project_command("run", *SELECTION, *RUNNING)
def run(ctx, **kwargs):
    """Run the selected models, each on its own target."""
    return _graph(invocation.QuorixRunTask, ctx)


@project_command("build", *SELECTION, *RUNNING, p.export_saved_queries,
                 p.deprecated_include_saved_query, p.resource_type, p.exclude_resource_type,
                 p.show, p.store_failures,
                 short_help="Seeds, then models, in the graph's order (no tests).")
def build(ctx, **kwargs):
    """Load the selected seeds, then run the selected models, in the graph's
    order. Tests, snapshots and other resources are not run."""
    return _graph(invocation.QuorixBuildTask, ctx)


@project_command("seed", *SELECTION, p.full_refresh, p.empty, p.sqlparse_options, p.show)
def seed(ctx, **kwargs):
    """Load the selected CSV seeds into the target in force."""
    return _graph(invocation.QuorixSeedTask, ctx, ctx.meta.get(SEED_TARGET))


@project_command("compile", *SELECTION, p.full_refresh, p.empty, p.sqlparse_options,
                 p.show_output_format, p.introspect, p.inline, p.compile_inject_ephemeral_ctes)
def compile(ctx, **kwargs):
    """Write the compiled SQL of the selected models to the target directory."""
    from dbt.task.compile import CompileTask

    task = CompileTask(ctx.obj["flags"], ctx.obj["runtime_config"], ctx.obj["manifest"],
                       catalogs=ctx.obj.get("catalogs"))
    results = task.run()
    return results, task.interpret_results(results)


@project_command("parse")
def parse(ctx, **kwargs):
    """Parse the project, write its manifest and report the checks of its
    default target and source connections."""
    from quorix.config.credential_catalog import CredentialCatalog
    from quorix.config.origin_links import load_origin_links

    flags, config = ctx.obj["flags"], ctx.obj["runtime_config"]
    project_dir = str(flags.PROJECT_DIR)
    catalog = CredentialCatalog(config.target_name, str(flags.PROFILES_DIR), project_dir)
    origin_links = load_origin_links(project_dir)
    inputs.check_source_connections(origin_links, catalog.all_outputs)
    invocation.report_checks(project_dir, catalog, origin_links)
    return ctx.obj["manifest"], True


@project_command("retract", *SELECTION)
def retract(ctx, **kwargs):
    """Remove the selected models from their targets (dependants first) and
    their results from the local cache."""
    task_class = invocation.engine_class(*invocation.RETRACT_TASK)
    task = task_class(ctx.obj["flags"], ctx.obj["runtime_config"], ctx.obj["manifest"])
    hold = invocation.CacheHold(str(ctx.obj["flags"].PROJECT_DIR))
    try:
        rows = task.run()
    finally:
        hold.release()
    return rows, bool(task.interpret_results(rows))


@quorix.command("clean")
@click.pass_context
@global_flags
@p.clean_project_files_only
@profiles_dir
@project_dir
@p.target_path
@p.vars
@guarded(profile=False)
@requires.postflight
@requires.preflight
@requires.unset_profile
@requires.project
def clean(ctx, **kwargs):
    """Delete the project's clean-targets (dbt's clean) and its .quorix/ cache."""
    from dbt.task.clean import CleanTask

    with CleanTask(ctx.obj["flags"], ctx.obj["project"]) as task:
        results = task.run()
        success = task.interpret_results(results)
    from quorix.federation.local_vault import LocalVault

    LocalVault(project_dir=str(ctx.obj["flags"].PROJECT_DIR)).destroy()
    return results, success


@quorix.command("sync")
@click.pass_context
@p.profile
@profiles_dir
@project_dir
@p.target
@click.option("--dry-run", is_flag=True, help="Report what would be installed; change nothing.")
@guarded(plugin=False)
def sync(ctx, dry_run: bool, **kwargs):
    """Check or provision the engine's tools: the Sling executable and the
    DuckDB extensions that the project's adapter types need."""
    try:
        from quorix.sync.engine_plugins import get_required_extensions, install_extensions
        from quorix.sync.transfer_probe import ensure_sling
    except ImportError as exc:
        raise _fail(f"the engine's provisioning modules cannot be loaded ({exc}): rebuild the "
                    "package (scripts/setup.sh)") from None
    found = ctx.meta["quorix_profile"]
    types = {str(o.get("type") or "") for o in found.outputs.values() if isinstance(o, dict)}
    ok = True
    available, version, status = ensure_sling(dry_run)
    click.echo(f"sling: {status}" + (f" ({version})" if version else ""))
    ok = ok and (available or dry_run)
    for name, status in install_extensions(get_required_extensions(sorted(types)), dry_run):
        click.echo(f"duckdb extension {name}: {status}")
        ok = ok and status not in ("failed", "damaged")
    if not ok:
        raise Exit(1)
