"""Home pushdown: the stock execution's result passes through untouched."""

from __future__ import annotations

import logging
import types

import pytest

from quorix.execution.base import ExecutionContext, ExecutionStrategy
from quorix.execution.home_delegate import HomeDelegateStrategy

MODEL = types.SimpleNamespace(name="orders")


def test_is_a_strategy_built_on_the_python_base():
    assert issubclass(HomeDelegateStrategy, ExecutionStrategy)
    assert HomeDelegateStrategy.__module__ == "quorix.execution.home_delegate"
    assert HomeDelegateStrategy.__qualname__ == "HomeDelegateStrategy"


def test_returns_the_stock_result_unchanged_and_logs_once(caplog):
    result = object()
    calls = []

    def stock(model, manifest):
        calls.append((model, manifest))
        return result

    strategy = HomeDelegateStrategy(ExecutionContext(parent_execute=stock))
    with caplog.at_level(logging.INFO, logger="quorix.execution.home_delegate"):
        assert strategy.execute(MODEL, "manifest") is result
    assert calls == [(MODEL, "manifest")]
    assert [r.getMessage() for r in caplog.records] == ["QUORIX [orders]: home_delegate"]


def test_failure_of_the_stock_execution_propagates_after_the_log_line(caplog):
    def stock(model, manifest):
        raise KeyError("boom")

    strategy = HomeDelegateStrategy(ExecutionContext(parent_execute=stock))
    with caplog.at_level(logging.INFO, logger="quorix.execution.home_delegate"):
        with pytest.raises(KeyError, match="boom"):
            strategy.execute(MODEL, None)
    assert [r.getMessage() for r in caplog.records] == ["QUORIX [orders]: home_delegate"]
