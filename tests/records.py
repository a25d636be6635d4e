"""Placement records for the tests: a recording record that logs every
attribute read, and values that change or fail when read."""

from __future__ import annotations

from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from catalog import FIELDS


class Text(str):
    """A str subclass: refused wherever an argument must be exactly a str."""


class OnRead:
    """An attribute whose value is computed at each read (reads counted from 0)."""

    def __init__(self, produce: Callable[[int], Any]):
        self.produce = produce
        self.count = 0

    def next(self) -> Any:
        value = self.produce(self.count)
        self.count += 1
        return value

    def anew(self) -> OnRead:
        """The same attribute, not read yet."""
        return OnRead(self.produce)


def in_turn(*values: Any) -> OnRead:
    """Gives the values in turn, the last one for every later read."""
    return OnRead(lambda n: values[min(n, len(values) - 1)])


def raising(error: BaseException) -> OnRead:
    def produce(_: int) -> Any:
        raise error

    return OnRead(produce)


class Record:
    """A placement record that logs the names of the attributes read.

    Attributes not given are missing (AttributeError), so a test also shows
    that an attribute it leaves out is never read.  The reads of an attribute
    computed at each read are counted per record, from its first read.
    """

    def __init__(self, **values: Any):
        values = {k: v.anew() if isinstance(v, OnRead) else v for k, v in values.items()}
        object.__setattr__(self, "_values", values)
        object.__setattr__(self, "reads", [])

    def anew(self) -> Record:
        """A record of the same values that has read nothing yet: a table row
        run once per implementation starts from the same state each time."""
        return type(self)(**self._values)

    def __getattr__(self, name: str) -> Any:
        self.reads.append(name)
        try:
            value = self._values[name]
        except KeyError:
            raise AttributeError(name) from None
        return value.next() if isinstance(value, OnRead) else value


@dataclass
class Plain:
    """A placement record of the tests' own: the upstream record's fields,
    held exactly as given, with no validation or conversion, and every field
    unset by default (the shifts None), so that a record sets only what a
    test gives it.  The module is generic over the record's values; the
    stand-in's own ``Placement`` validates them as a description's are."""

    x: Any = None
    y: Any = None
    xmin: Any = None
    xmax: Any = None
    ymin: Any = None
    ymax: Any = None
    dx: Any = None
    dy: Any = None
    port: Any = None
    rotation: Any = 0
    mirror: Any = False


# Every field unset, as a placement record leaves it by default.
EMPTY = {**dict.fromkeys(FIELDS), "rotation": 0, "mirror": False}


def full(**values: Any) -> Record:
    """A recording record with every attribute, unset unless given."""
    return Record(**{**EMPTY, **values})
