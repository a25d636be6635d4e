"""What the README shows that its doctest cannot run: the whole text of a
generated file, held to the text the stand-in's generator writes for the
README's own description."""

from __future__ import annotations

import re
from pathlib import Path

import pytest

pytestmark = pytest.mark.stand_in

README = Path(__file__).parent.parent / "README.md"


def test_the_whole_generated_file(upstream, mod):
    text = README.read_text()
    (description,) = re.findall(r">>> description = '''\n((?:\.\.\. .*\n)+)\.\.\. '''", text)
    yaml_text = "".join(line[4:] + "\n" for line in description.splitlines())
    shown = re.search(r"```python\n(import quillmask as qm\n.*?)\n```", text, re.DOTALL)
    assert shown is not None
    mod.apply()
    assert upstream.from_yaml_to_code(yaml_text) == shown[1]
