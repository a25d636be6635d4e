"""Labels naming the instances of a built component."""

from __future__ import annotations

from quillmask.component import Component, Instance, Label


def add_label(component: Component, inst: Instance, instance_name: str) -> Label:
    """A label with the instance's name at the centre of its box."""
    label = Label(instance_name, (inst.x, inst.y))
    component.labels.append(label)
    return label
