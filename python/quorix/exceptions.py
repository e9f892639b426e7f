"""Errors that report a broken Python model.

Host code: the tool's own exceptions module. The Python model stage raises
these with one message text each; the script engine strategy turns them,
like any other failure of a model run, into an error run result.
"""

from __future__ import annotations


class QuorixPythonModelError(RuntimeError):
    """A Python model could not be run; the message says why."""


class QuorixPythonRuntimeError(QuorixPythonModelError):
    """The model's code has a syntax error, defines no ``model`` function, or raised."""


class QuorixPythonImportError(QuorixPythonModelError):
    """The model's code imports a package that is not installed."""


class QuorixPythonBadReturnType(QuorixPythonModelError):
    """The model function returned nothing."""
