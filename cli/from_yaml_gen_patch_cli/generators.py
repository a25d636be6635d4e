"""The upstream generator, imported, and its text for a description with the
patch's placement lines or with its own.

``regenerate`` and ``check --measure`` import it with the user's modules
and ``apply()`` in effect (``upstream_generators``); ``check`` asks the
installed one for the names its code uses, importing nothing else and
applying nothing (``installed``).  Either way the text with one set of
placement lines is had by putting that placement function on the upstream
module for the one call, and what the module held is put back after it.
"""

from __future__ import annotations

from collections.abc import Callable, Iterable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from types import ModuleType
from typing import Any

from . import importing
from .importing import SetupError

# The upstream generator's module, the patch, and the upstream's function
# that apply() replaces.
UPSTREAM = "quillmask.read.from_yaml_gen"
PATCH = "tessarin.core.from_yaml_gen_patch"
PLACEMENT = "_generate_placement_code"


class Generators:
    """The upstream generator with the patch's placement lines, and with its
    own for comparison (``has_unpatched`` False when they cannot be had:
    the patch was in effect before the command started)."""

    def __init__(
        self, module: ModuleType, own: Callable[..., Any] | None, patched: Callable[..., Any]
    ) -> None:
        self._module = module
        self._own = own
        self._patched = patched
        self.has_unpatched = own is not None

    def patched(self, yaml_text: str, name: str | None) -> str:
        """The text with the patch's placement lines; the function named
        ``name``, or as the generator names it when None."""
        return self._with(self._patched, yaml_text, name)

    def unpatched(self, yaml_text: str, name: str | None) -> str | None:
        """The text with the upstream's own placement lines; None when they
        cannot be had."""
        if self._own is None:
            return None
        return self._with(self._own, yaml_text, name)

    def _with(self, placement: Callable[..., Any], yaml_text: str, name: str | None) -> str:
        module = self._module
        held = getattr(module, PLACEMENT)
        setattr(module, PLACEMENT, placement)
        try:
            return str(module.from_yaml_to_code(yaml_text, function_name=name))
        finally:
            setattr(module, PLACEMENT, held)


def _imported() -> tuple[ModuleType, ModuleType, Callable[..., Any]]:
    """The upstream module, the patch, and the placement function the
    upstream module holds now; SetupError when one cannot be had."""
    module = importing.import_module(UPSTREAM, "the upstream library")
    patch = importing.import_module(PATCH, "the patch")
    try:
        return module, patch, getattr(module, PLACEMENT)
    except AttributeError:
        raise SetupError(f"the upstream library: {UPSTREAM} has no {PLACEMENT}") from None


def _own(patch: ModuleType, held: Callable[..., Any]) -> Callable[..., Any] | None:
    """The upstream's own placement function: the one it holds, unless that
    is the patch's already."""
    return None if held is getattr(patch, PLACEMENT) else held


@contextmanager
def upstream_generators(
    modules: Sequence[str], folders: Iterable[Path | str] = ()
) -> Iterator[Generators]:
    """The generators, after importing ``modules`` (the user's) and calling
    ``apply()``, with ``folders`` (those the run reads and writes) and the
    current folder last on ``sys.path`` for as long as they are used (see
    importing).

    The upstream's own placement function is taken before anything else is
    imported, so that a module that applies the patch when imported does not
    hide it.  Whatever the upstream module held before is put back at the end.
    """
    with importing.run_folders_last(folders):
        module, patch, before = _imported()
        try:
            importing.import_modules(modules, "--import")
            patch.apply()
            yield Generators(module, _own(patch, before), getattr(module, PLACEMENT))
        finally:
            setattr(module, PLACEMENT, before)


@contextmanager
def installed() -> Iterator[Generators | None]:
    """The installed generators, None when the upstream library or the patch
    cannot be imported: nothing else imported, the patch not applied, and
    the current folder, where descriptions and the code written from them
    may lie, off ``sys.path`` for as long as they are used."""
    with importing.run_folders_last(left_out=True):
        try:
            module, patch, held = _imported()
        except SetupError:
            generators = None
        else:
            generators = Generators(module, _own(patch, held), getattr(patch, PLACEMENT))
        yield generators
