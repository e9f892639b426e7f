"""Execution base: the context handed to every strategy and their base class.

Host code: this module belongs to the tool, not to the engine. The node
executor builds one :class:`ExecutionContext` per model run and constructs
the model's strategy with it; strategies derive from
:class:`ExecutionStrategy`.
"""

from __future__ import annotations

import abc
import collections
import dataclasses
import logging
import threading
from typing import Any, Callable

logger = logging.getLogger("quorix.execution.base")

# Usage records stay in the process: the last few are kept for inspection and
# each is written as a debug line. Nothing is sent anywhere.
USAGE_RECORDS: collections.deque = collections.deque(maxlen=1000)


@dataclasses.dataclass(frozen=True, kw_only=True)
class ExecutionContext:
    """Everything one model run needs; built by keyword, never changed."""

    resolution: Any = None
    credential_catalog: Any = None
    cache: Any = None
    config: Any = None
    adapter: Any = None
    parent_execute: Callable[[Any, Any], Any] | None = None


class ExecutionStrategy(abc.ABC):
    """Base of every strategy: holds the context as ``ctx``."""

    def __init__(self, ctx: ExecutionContext) -> None:
        self.ctx = ctx

    @abc.abstractmethod
    def execute(self, model, manifest):
        """Run the model; return the framework's run result."""

    def _model_table_name(self, model) -> str:
        """The model's table on its resolved target: ``schema.name``.

        On the target in force the model's own schema applies; on another
        target the schema comes from that output: its ``schema``, else (when
        the output has no ``schema`` key) its ``database``; an empty value
        keeps the model's own schema. A target the profiles lack raises the
        catalog's error. The rule is the engine's, shared with the upstream
        reads and the retract task.
        """
        from quorix.pipeline.append_stage import resolve_model_table_name

        def get_output_config(name):
            return self.ctx.credential_catalog.get_output_config(name)

        return resolve_model_table_name(model, getattr(self.ctx.resolution, "target", None),
                                        getattr(self.ctx.config, "target_name", None),
                                        get_output_config)

    def _track_extraction(self, model, kind, source_types, target_type, incremental, rows,
                          elapsed, success) -> None:
        record = {
            "kind": kind,
            "source_types": sorted(str(t) for t in source_types or ()),
            "target_type": target_type,
            "incremental": bool(incremental),
            "rows": rows,
            "elapsed": round(float(elapsed or 0.0), 3),
            "success": bool(success),
        }
        USAGE_RECORDS.append(record)
        logger.debug("QUORIX [%s]: usage %s", getattr(model, "name", ""), record)

    def _make_result(self, model, status, message, elapsed, rows=None):
        from dbt.artifacts.schemas.run import RunResult

        adapter_response = {} if rows is None else {"rows_affected": rows}
        return RunResult(
            status=status,
            thread_id=threading.current_thread().name,
            execution_time=elapsed,
            timing=[],
            message=message,
            node=model,
            adapter_response=adapter_response,
            failures=None,
            batch_results=None,
        )
