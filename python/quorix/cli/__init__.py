"""The ``quorix`` command (console script ``quorix``).

Host code: the tool's command line, outside the engine. :func:`main` sets
the process environment the engine's tools need (``quorix.runtime_env``)
before dbt or the Sling client is imported, then runs the command group of
:mod:`quorix.cli.commands`.
"""

from __future__ import annotations


def main(argv: list[str] | None = None) -> None:
    try:
        from quorix import runtime_env

        runtime_env.apply()
        from quorix.cli.commands import quorix
    except KeyboardInterrupt:
        # Ctrl-C while dbt is being imported: one line, as later (commands.py).
        import sys

        print("Error: the command was interrupted", file=sys.stderr)
        sys.exit(2)
    quorix.main(args=argv, prog_name="quorix")
