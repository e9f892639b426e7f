"""Ctrl-C and SIGTERM for the ``quorix`` command.

Host code. From the moment the command starts, SIGINT and SIGTERM raise
KeyboardInterrupt in the main thread, as Ctrl-C does in Python, and the
command remembers that it was asked to stop. Libraries below the command may
catch the interrupt on its way up (mashumaro turns it into a field error while
dbt reads its saved parse, and dbt then parses again): the command's own
steps ask :func:`raise_if_requested` where they go on, so that a stop asked
for at any point ends the command. Only the first signal raises: a further
one while the command stops is remembered, never raised into the clean-up
of the stop under way. A signal that the command was started
with ignored (SIGINT of a background job) stays ignored. Once the command's
outcome is settled, :func:`settle` makes either signal end the process at
once with that outcome's exit code, whatever it still waits for (threads
that a Python model left running, the interpreter's shutdown).

Python runs a signal's handler in the main thread only, once that thread is
back in the interpreter: a main thread blocked in a database driver (a drop
waiting on another session's lock) would hear the stop only when the wait
ends. So the signals also wake a watcher thread (through the signal wakeup
fd), which cancels the statements under way on every target at once and
again while the command goes on (:func:`cancel_statements`); the main thread
then sees its statement fail and the stop raised. The watcher ends when the
command's outcome is settled.
"""

from __future__ import annotations

import contextlib
import importlib
import logging
import os
import signal
import sys
import threading

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM)

# The one line a stopped command ends with.
INTERRUPTED_LINE = "Error: the command was interrupted"

# How often a stopped command cancels again what its threads still wait on:
# a thread whose statement was cancelled may go on to another that waits.
CANCEL_AGAIN_SECONDS = 1.0

_requested = False
_raised = False  # a stop signal has raised KeyboardInterrupt
# The exit code that the command's printed summary settled, once it is printed.
_summarised: int | None = None
_watcher: _Watcher | None = None
_fork_hook = False
_settled: set[int] = set()  # signals that settle() took over (not ignored by whoever started us)


def _stop(signum, frame) -> None:
    global _requested, _raised
    if _summarised is not None:
        end_now(_summarised)
    if _raised:
        # A stop is under way: the command is cancelling its statements and
        # waiting for its runs to end. Raised again, the interrupt would cut
        # that short (the command would end while its threads still run in
        # the engine); the watcher cancels again instead.
        return
    _raised = True
    _requested = True
    raise KeyboardInterrupt


def install() -> None:
    """Makes SIGINT and SIGTERM stop the command (where they are not
    ignored), no stop asked for yet."""
    global _requested, _raised, _summarised, _watcher, _fork_hook
    _requested = _raised = False
    _summarised = None
    for signum in STOP_SIGNALS:
        if signal.getsignal(signum) is not signal.SIG_IGN or signum in _settled:
            signal.signal(signum, _stop)
    if not _fork_hook:
        os.register_at_fork(after_in_child=_forget_in_child)
        _fork_hook = True
    if _watcher is None:
        _watcher = _Watcher()


def _remember(signum, frame) -> None:
    global _requested
    if _summarised is not None:
        end_now(_summarised)
    _requested = True


def hold() -> None:
    """The command has ended and its outcome is being settled: a stop signal
    from here is remembered, never raised (which would end the process with
    a traceback)."""
    for signum in STOP_SIGNALS:
        if signal.getsignal(signum) is _stop:
            signal.signal(signum, _remember)


def settle(code: int) -> None:
    """The command's outcome is settled: its exit code is `code`, its last
    line written. From here SIGINT or SIGTERM ends the process at once with
    that code, whatever it still waits for: threads that a Python model left
    running (the interpreter waits for them before it ends) or its own
    shutdown, where Python's handlers no longer run. The output is written
    out and the named semaphores released first, since such an end skips the
    shutdown. A signal that the command was started with ignored stays
    ignored."""
    global _watcher
    if _watcher is not None:
        _watcher.end()
        _watcher = None
    _flush()
    _release_semaphores()
    ending = [signum for signum in STOP_SIGNALS if signal.getsignal(signum) in (_stop, _remember)]
    for signum in ending:
        # Python's own handling off: its shutdown leaves an ignored signal
        # alone, and the engine's handler is the one in force. Ignored, not
        # at its default, until then: a signal in between would kill the
        # process instead of ending it with `code`.
        signal.signal(signum, signal.SIG_IGN)
        _settled.add(signum)
    try:
        driver = importlib.import_module("quorix.extraction.transfer_driver")
    except ImportError:  # the engine is not built: the handler runs until the shutdown
        for signum in ending:
            signal.signal(signum, lambda signum, frame: end_now(code))
        return
    driver.exit_on_signals(ending, code)


def settle_at_summary(code: int) -> None:
    """The command's summary is printed, telling outcome `code` (0 or 1):
    from here a signal ends the process at once with that code, nothing more
    said (:func:`settle`). A stop that came before the summary still ends the
    command as stopped."""
    global _summarised
    if _requested:
        return
    _summarised = code  # a signal from here, before the settling below, ends with it too
    settle(code)


def _flush() -> None:
    for stream in (sys.stdout, sys.stderr):
        with contextlib.suppress(Exception):  # a closed stream, a broken pipe
            stream.flush()


def end_now(code: int):
    """Ends the process at once with `code`, without the interpreter's
    shutdown (which would wait for threads that do not end, or end them
    inside a DuckDB call and abort): the log lines and the output are written
    out first, and the named semaphores of the process released."""
    logging.shutdown()
    _flush()
    _release_semaphores()
    os._exit(code)


def _release_semaphores() -> None:
    """Unlinks the named semaphores of the process (dbt's adapters' locks, made
    in multiprocessing's spawn context) as multiprocessing's own exit function
    would: a process ended without it leaves them to its resource tracker,
    which warns of them. The semaphores stay usable; only their names go."""
    util = sys.modules.get("multiprocessing.util")
    synchronize = sys.modules.get("multiprocessing.synchronize")
    if util is None or synchronize is None:
        return
    with contextlib.suppress(Exception):
        for finalizer in list(util._finalizer_registry.values()):
            if getattr(finalizer, "_callback", None) is synchronize.SemLock._cleanup:
                finalizer()


def threads_left() -> bool:
    """Whether daemon threads other than the command's own watchers still run
    (runner threads that a stop did not wait for). The interpreter's shutdown
    would end them inside engine or DuckDB code and abort the process."""
    own = ("quorix-stop-watcher", "quorix-cancel")
    current = threading.current_thread()
    return any(t.daemon and t.is_alive() and t is not current and t.name not in own
               for t in threading.enumerate())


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


def cancel_statements() -> None:
    """Cancels the statements under way on the connections of every target:
    the engine's adapters per output and dbt's own (its threads' too). Never
    raises: it runs on the way to the one line a stopped command ends with."""
    try:
        factory = sys.modules.get("dbt.adapters.factory")
        dbt_adapters = []
        if factory is not None:
            with factory.FACTORY.lock:
                dbt_adapters = list(factory.FACTORY.adapters.values())
        importlib.import_module("quorix.tasks.docs").cancel_statements(*dbt_adapters)
    except Exception as exc:  # a thread's traceback would follow the one line
        logging.getLogger("quorix.cli").debug(
            "QUORIX: cancelling at the stop failed: %s", type(exc).__name__)


def cancel_again(done: threading.Event) -> None:
    """Cancels the statements under way every CANCEL_AGAIN_SECONDS until
    `done` is set."""
    while not done.wait(CANCEL_AGAIN_SECONDS):
        cancel_statements()


class _Watcher:
    """Hears SIGINT and SIGTERM outside the main thread: the signal wakeup fd
    is a pipe that a daemon thread reads. A stop (a signal whose handler is
    the command's) cancels the statements under way, and again until the
    command ends."""

    def __init__(self) -> None:
        self._ended = threading.Event()
        self._read, self._write = os.pipe()
        os.set_blocking(self._write, False)
        signal.set_wakeup_fd(self._write, warn_on_full_buffer=False)
        threading.Thread(target=self._watch, name="quorix-stop-watcher", daemon=True).start()

    def _watch(self) -> None:
        global _requested
        try:
            while True:
                heard = os.read(self._read, 64)
                if not heard or self._ended.is_set() or _summarised is not None:
                    return  # the command ended
                if any(signum in STOP_SIGNALS and signal.getsignal(signum) is _stop
                       for signum in heard):
                    _requested = True
                    # The engine's runs learn of the stop now, not only once
                    # the main thread gets there: a load whose statement is
                    # cancelled below then drops its scratch tables. The main
                    # thread waits for the runs to end; this does not.
                    driver = sys.modules.get("quorix.extraction.transfer_driver")
                    if driver is not None:
                        driver.interrupt_transfers(wait_seconds=0)
                    cancel_statements()
                    cancel_again(self._ended)
                    return
        finally:
            os.close(self._read)

    def end(self) -> None:
        self._ended.set()
        signal.set_wakeup_fd(-1)
        # Wakes the reader (a forked process may hold the pipe open too),
        # unless it has ended already (woken by the event, the pipe closed).
        with contextlib.suppress(OSError):
            os.write(self._write, b"\0")
        os.close(self._write)

    def forget(self) -> None:
        """In a process forked from the command: its signals must not wake
        the command's watcher through the inherited pipe."""
        with contextlib.suppress(ValueError):  # forked from another thread than main's
            signal.set_wakeup_fd(-1)
        os.close(self._read)
        os.close(self._write)


def _forget_in_child() -> None:
    global _watcher
    if _watcher is not None:
        _watcher.forget()
        _watcher = None

