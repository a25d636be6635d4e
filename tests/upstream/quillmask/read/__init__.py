"""Reading layout descriptions: the component builder ``from_yaml``, and the
code generator in ``quillmask.read.from_yaml_gen``."""

from __future__ import annotations


def from_yaml(yaml_text: str):
    """The component a layout description describes, built with the active
    component library (``quillmask.read.builder``)."""
    from quillmask.read.builder import from_yaml as build

    return build(yaml_text)
