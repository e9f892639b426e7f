"""Ctrl-C and SIGTERM for the ``quorix`` command.

Host code. From the moment the command starts, SIGINT and SIGTERM raise
KeyboardInterrupt in the main thread, as Ctrl-C does in Python, and the
command remembers that it was asked to stop. Libraries below the command may
catch the interrupt on its way up (mashumaro turns it into a field error while
dbt reads its saved parse, and dbt then parses again): the command's own
steps ask :func:`raise_if_requested` where they go on, so that a stop asked
for at any point ends the command. A signal that the command was started
with ignored (SIGINT of a background job) stays ignored. Once the command's
outcome is settled, :func:`settle` makes both signals ignored to the end of
the process, so that it ends with that outcome's exit code.
"""

from __future__ import annotations

import signal

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

# The one line a stopped command ends with.
INTERRUPTED_LINE = "Error: the command was interrupted"

_requested = False


def _stop(signum, frame) -> None:
    global _requested
    _requested = True
    raise KeyboardInterrupt


def install() -> None:
    """Makes SIGINT and SIGTERM stop the command (where they are not
    ignored), no stop asked for yet."""
    global _requested
    _requested = False
    for signum in STOP_SIGNALS:
        if signal.getsignal(signum) is not signal.SIG_IGN:
            signal.signal(signum, _stop)


def settle() -> None:
    """The command's outcome (its exit code, its last line) is settled: from
    here SIGINT and SIGTERM are ignored. The interpreter's shutdown puts the
    default handlers back before it collects the modules (a signal then would
    end the process by the signal, with nothing said), except where a signal
    is ignored."""
    for signum in STOP_SIGNALS:
        signal.signal(signum, signal.SIG_IGN)


def requested() -> bool:
    """Whether a stop signal reached the command."""
    return _requested


def raise_if_requested() -> None:
    """Raises KeyboardInterrupt again when a stop was asked for and swallowed
    below."""
    if _requested:
        raise KeyboardInterrupt


def is_stop(exc: BaseException) -> bool:
    """Whether `exc` ends a command that was asked to stop: the interrupt
    itself, or whatever a library made of it once a stop was asked for."""
    return isinstance(exc, KeyboardInterrupt) or requested()
