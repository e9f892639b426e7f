"""Fixtures of the extraction tests: a fake of the Sling client that records
what the transfer driver builds, and log capture for the driver's logger."""

from __future__ import annotations

import logging

import pytest

DRIVER_LOGGER = "quorix.extraction.transfer_driver"


class FakeStream:
    def __init__(self, **keywords):
        self.keywords = keywords


class FakeReplication:
    """Stands in for sling.Replication: records its keywords and the run."""

    output: object = ""
    error: BaseException | None = None
    built: list["FakeReplication"] = []

    def __init__(self, **keywords):
        self.keywords = keywords
        self.run_calls: list[dict] = []
        FakeReplication.built.append(self)

    def run(self, **keywords):
        self.run_calls.append(keywords)
        if FakeReplication.error is not None:
            raise FakeReplication.error
        return FakeReplication.output


@pytest.fixture
def fake_driver(monkeypatch):
    """A driver whose client classes are the fakes above (no engine runs)."""
    from quorix.extraction.transfer_driver import TransferDriver

    monkeypatch.setattr(FakeReplication, "built", [])
    monkeypatch.setattr(FakeReplication, "output", "")
    monkeypatch.setattr(FakeReplication, "error", None)
    driver = TransferDriver()
    driver._checked = True
    driver._available = True
    driver._Replication = FakeReplication
    driver._ReplicationStream = FakeStream
    return driver


@pytest.fixture
def driver_log(caplog):
    """Every record of the driver's logger, debug level included."""
    caplog.set_level(logging.DEBUG, logger=DRIVER_LOGGER)
    return lambda: [(r.levelname, r.getMessage()) for r in caplog.records if r.name == DRIVER_LOGGER]
