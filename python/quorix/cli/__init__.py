"""The ``quorix`` command (console script ``quorix``).

Host code: the tool's command line, outside the engine. :func:`main` makes
SIGINT and SIGTERM stop the command (:mod:`quorix.cli.interrupts`), sets the
process environment the engine's tools need (``quorix.runtime_env``) before
dbt or the Sling client is imported, then runs the command group of
:mod:`quorix.cli.commands`. Once the command has ended and its exit code is
settled, a stop signal ends the process at once with that code, whatever it
still waits for (its shutdown included).
"""

from __future__ import annotations


def main(argv: list[str] | None = None) -> None:
    from quorix.cli import interrupts

    interrupts.install()
    try:
        from quorix import runtime_env

        runtime_env.apply()
        from quorix.cli.commands import quorix
    except KeyboardInterrupt:
        # Ctrl-C while dbt is being imported: one line, as later (commands.py).
        _end(_interrupted_end())
    end = SystemExit(0)
    try:
        try:
            quorix.main(args=argv, prog_name="quorix")
        finally:
            interrupts.hold()
    except KeyboardInterrupt:
        # Stopped on the command's way out, after its guard.
        end = _interrupted_end()
    except SystemExit as ended:
        end = ended
        if interrupts.requested() and end.code != 2:
            # Stopped outside the commands' guard (click's own steps).
            end = _interrupted_end()
    _end(end)


def _interrupted_end() -> SystemExit:
    import sys

    from quorix.cli import interrupts

    interrupts.hold()
    print(interrupts.INTERRUPTED_LINE, file=sys.stderr)
    return SystemExit(2)


def _end(end: SystemExit):
    """Settles the command's outcome and ends with it. Threads that a Python
    model left running (and that did not stop), or runner threads that a
    stopped command did not wait for, may be inside a DuckDB call or the
    engine: the interpreter's shutdown would end them there and abort the
    process. Then the command ends at once, with its own exit code."""
    import sys

    from quorix.cli import interrupts

    code = end.code if isinstance(end.code, int) else (0 if end.code is None else 1)
    interrupts.settle(code)
    stage = sys.modules.get("quorix.pipeline.script_stage")
    if (stage is not None and stage.models_left_running()) or (
            interrupts.requested() and interrupts.threads_left()):
        interrupts.end_now(code)
    raise end from None
