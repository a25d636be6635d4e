"""The command's reader of descriptions against PyYAML's safe loader.

The reader reads a small part of YAML itself and leaves every other text to
PyYAML; whatever it reads itself must be exactly what PyYAML reads (the same
values of the same types, in the same order), and a text PyYAML refuses must
never be read.  Texts are made near that part and across its border: the
scalars PyYAML resolves to other types, quotes, comments, indentation, flow
mappings, and then single characters inserted or removed.  Whatever PyYAML
fails on (a date that does not exist, running out of recursion) the reader
finds unreadable too, and both readers give the same places of the keys.
"""

from __future__ import annotations

import math

import pytest
import yaml
from hypothesis import given
from hypothesis import strategies as st

from tessarin.core.from_yaml_gen_patch_cli import reading

LOADER = yaml.SafeLoader


def typed(value: object) -> object:
    """``value`` with the type of every part written into it, NaN equal to NaN."""
    if isinstance(value, dict):
        return ("dict", [(typed(k), typed(v)) for k, v in value.items()])
    if isinstance(value, list):
        return ("list", [typed(v) for v in value])
    if isinstance(value, float) and math.isnan(value):
        return ("float", "nan")
    return (type(value).__name__, value)


def pyyaml(text: str) -> tuple[bool, object]:
    """(True, data), or (False, None) when PyYAML fails on ``text`` in any way:
    a YAMLError, the constructors' own errors, running out of recursion."""
    try:
        return True, yaml.load(text, Loader=LOADER)
    except Exception:
        return False, None


def read_here(text: str) -> tuple[bool, object]:
    """(True, data) when the reader reads ``text`` itself, (False, None) when
    it leaves it to PyYAML."""
    try:
        return True, reading._read_subset(text, {})
    except reading._OutsideSubset:
        return False, None


def same_as_pyyaml(text: str) -> bool:
    """Checks ``text``; whether the reader read it itself."""
    here, data = read_here(text)
    if here:
        ok, expected = pyyaml(text)
        assert ok, f"read, but PyYAML refuses it:\n{text}"
        assert typed(data) == typed(expected), text
        assert reading.read(text).places == reading._read_with_pyyaml(text).places, text
    ok, expected = pyyaml(text)
    if ok:
        assert typed(reading.load(text)) == typed(expected)
    else:
        with pytest.raises(reading.UnreadableError):
            reading.load(text)
    return here


# Scalars the reader reads itself (PyYAML resolves many of them to other
# types than str), and scalars across the border, left to PyYAML.
INSIDE = [
    "1",
    "-2",
    "+3",
    "1.5",
    "1e3",
    "1.0e+3",
    ".5",
    "0x1f",
    "0o17",
    "017",
    "0b101",
    "1_000",
    "true",
    "True",
    "yes",
    "No",
    "on",
    "OFF",
    "y",
    "null",
    "Null",
    ".inf",
    "-.Inf",
    ".nan",
    "2001-12-14",
    "a,o2",
    "u1",
    "bend",
    "-a",
    "a-b",
    "a.b",
    "'q'",
    '"d"',
    '"a # b"',
    "'a: b'",
    "''",
    '""',
    '"}"',
]
BORDER = [
    "~",
    "2001-02-30",  # resolved as a date, which does not exist
    "2001-12-14t21:59:43.10-05:00",
    "'it''s'",
    '"\\x41"',
    "-",
    ".",
    "...",
    "a:b",
    "a: b",
    "#x",
    "a #x",
    "!x",
    "&a",
    "*a",
    "[1]",
    "{}",
    "<<",
    "=",
    "?",
    "a b",
    "@a",
    "%a",
    "|",
    ">",
    "a,",
    ",a",
]
INSIDE_KEYS = ["a", "b", "u1", "b,o1", "on", "1", "null", "x", "-a", "1.5", "'k'", '"k"']
BORDER_KEYS = ["<<", "a b", "? a", "-", "[a]", "&a", "a:"]
COMMENTS = ["", "", " # note", "  #"]


@st.composite
def documents(draw, border: bool) -> str:
    """Lines of block mappings, some values flow mappings, with comments and
    blank lines, at indentations that nest; with ``border``, also scalars,
    keys and comments that the reader leaves to PyYAML."""
    scalars = st.sampled_from(INSIDE + BORDER if border else INSIDE)
    keys = st.sampled_from(INSIDE_KEYS + BORDER_KEYS if border else INSIDE_KEYS)
    comments = st.sampled_from(COMMENTS + ["#bad"] if border else COMMENTS)
    lines = []
    indents = [0]
    for number in range(draw(st.integers(1, 12))):
        kind = draw(st.sampled_from(["entry", "entry", "entry", "open", "close", "comment"]))
        kind = "entry" if number == 0 and not border else kind  # never an empty document
        if kind == "comment":
            lines.append(" " * draw(st.integers(0, 6)) + draw(st.sampled_from(["", "# c", "#"])))
            continue
        if kind == "close" and len(indents) > 1:
            indents.pop()
        indent = " " * indents[-1]
        key, comment = draw(keys), draw(comments)
        gap = " " * draw(st.integers(1, 3))
        if kind == "open":
            lines.append(f"{indent}{key}:{comment}")
            indents.append(indents[-1] + draw(st.integers(1, 4)))
        elif draw(st.booleans()):
            lines.append(f"{indent}{key}:{gap}{draw(scalars)}{comment}")
        else:
            # In a flow mapping a comma separates: the keys there have none.
            flow_keys = keys.filter(lambda k: "," not in k)
            flow_scalars = scalars.filter(lambda k: "," not in k)
            entries = [
                f"{draw(flow_keys)}:{gap}{draw(flow_scalars)}"
                for _ in range(draw(st.integers(0, 3)))
            ]
            comma = draw(st.sampled_from([", ", ",", " , "]))
            lines.append(f"{indent}{key}: {{{comma.join(entries)}}}{comment}")
    return "\n".join(lines) + draw(st.sampled_from(["", "\n", "\n\n"]))


@given(documents(border=False))
def test_reads_its_part_of_yaml_itself(text):
    """Every document in the part the reader reads is read there, as PyYAML
    reads it."""
    assert same_as_pyyaml(text)


@given(documents(border=True))
def test_reads_what_pyyaml_reads(text):
    same_as_pyyaml(text)


@given(documents(border=True), st.data())
def test_reads_what_pyyaml_reads_after_a_slip(text, data):
    """One character inserted or removed anywhere."""
    at = data.draw(st.integers(0, len(text)))
    if data.draw(st.booleans()):
        slip = data.draw(st.sampled_from(list(" :,{}#'\"-\n\ta?&*!|>[]\\\r\ufeff")))
        text = text[:at] + slip + text[at:]
    else:
        text = text[:at] + text[at + 1 :]
    same_as_pyyaml(text)


DESCRIPTION = """\
# A layout description as people and tools write it.
name: ring_2
instances:
  u1: {component: bend}   # the first
  u2:
    component: 'pad'
placements:
  u1: {rotation: 90, mirror: true, x: -1.5, ymin: "u2,e"}
  u2:
    mirror: o3
    port: o1

connections:
  u2,o2: u1,o1
routes:
  r1:
    links: {'u1,o2': "u2,o1"}
"""


@pytest.mark.parametrize(
    "text",
    [
        pytest.param(DESCRIPTION, id="description"),
        pytest.param(yaml.safe_dump(yaml.safe_load(DESCRIPTION)), id="as-pyyaml-writes-it"),
    ],
)
def test_reads_descriptions_itself(text):
    """The common forms are read here, not left to PyYAML: the speed of
    check rests on it."""
    assert same_as_pyyaml(text)


@pytest.mark.parametrize(
    ("text", "message"),
    [
        (
            "a: [1\n",
            r"^expected ',' or '\]', but got '<stream end>' at line 2, column 1 \(while pars",
        ),
        ("a: 1\n b: 2\n", r"^mapping values are not allowed .* at line 2, column 3$"),
        ("a:\n\tb: 1\n", r"^found character '\\t' that cannot start any token at line 2, column 1"),
        # Read as data: a tag that would build an object is refused.
        ("a: !!python/object:os.system x\n", r"^could not determine a constructor for the tag"),
    ],
    ids=["unclosed", "indented-key", "tab", "python-tag"],
)
def test_unreadable_text_says_why_and_where(text, message):
    with pytest.raises(reading.UnreadableError, match=message):
        reading.load(text)


def nested_block(levels: int) -> str:
    return (
        "".join(" " * level + f"k{level}:\n" for level in range(levels)) + " " * levels + "v: 1\n"
    )


@pytest.mark.parametrize(
    ("text", "message"),
    [
        # PyYAML composes the whole document before it constructs a value, so
        # the broken YAML after the date is what it reports.
        pytest.param(
            "a: 2001-02-30\nb: [1\n",
            r"^expected ',' or '\]', but got '<stream end>' at line 3",
            id="bad-date-then-broken-yaml",
        ),
        pytest.param(
            "a: 2001-02-30\nb: 1\n",
            r"^'2001-02-30' is not a valid timestamp \(day is out of range for month\) at line 1",
            id="bad-date",
        ),
        # PyYAML runs out of recursion from about 494 levels: both refuse.
        pytest.param(
            nested_block(494), r"^nested more than 100 levels deep at line 100,", id="494-levels"
        ),
        pytest.param(
            "a: " + "[" * 5000 + "]" * 5000, r"^nested more than 100 levels deep", id="5000-flow"
        ),
        # PyYAML looks for a key's colon no further than 1024 characters on.
        pytest.param("k" * 1100 + ": 1\n", r"^mapping values are not allowed here", id="long-key"),
    ],
)
def test_unreadable_as_pyyaml_finds_it(text, message):
    """Texts on which the reader once disagreed with PyYAML, and a key longer
    than PyYAML reads: PyYAML fails on each, and the reader says why."""
    assert not pyyaml(text)[0]
    with pytest.raises(reading.UnreadableError, match=message):
        reading.load(text)


def test_nesting_up_to_the_limit_is_read():
    """Nesting within the limit is read, as PyYAML reads it; beyond it the
    reader leaves the text to PyYAML, whose limit is the same whatever the
    stack."""
    for levels in (1, reading._SUBSET_DEPTH - 1, reading._SUBSET_DEPTH, 98):
        assert same_as_pyyaml(nested_block(levels)) == (levels < reading._SUBSET_DEPTH)
    with pytest.raises(reading.UnreadableError, match="nested more than 100"):
        reading.load(nested_block(99))


# texts, and the places of their sections' keys
PLACES = [
    pytest.param(
        "name: x\ninstances:\n  a: {component: b}\n  'q': {}\nplacements:\n  a:\n    x: 1\n",
        {"instances": {"a": (3, 3), "q": (4, 3)}, "placements": {"a": (6, 3)}},
        id="block",
    ),
    pytest.param(
        'instances: { a: 1,b: 2 , "c": 3}\nplacements:\n    a: {x: 1}\n',
        {"instances": {"a": (1, 14), "b": (1, 19), "c": (1, 26)}, "placements": {"a": (3, 5)}},
        id="flow-section",
    ),
    pytest.param(
        "instances:\n  a: 1\ninstances:\n  b: 2\n",
        {"instances": {"b": (4, 3)}},
        id="section-given-again",
    ),
    pytest.param(
        "instances:\n  a: 1\n  a: 2\n  1: 3\n",
        {"instances": {"a": (3, 3), 1: (4, 3)}},
        id="key-again",
    ),
    pytest.param("instances:\n  a: 1\ninstances: 5\n", {}, id="section-replaced-by-a-scalar"),
]


@pytest.mark.parametrize(("text", "places"), PLACES)
def test_places(text, places):
    """The fast reader and PyYAML (nodes' marks) give the same places."""
    assert read_here(text)[0]
    assert reading.read(text).places == places
    assert reading._read_with_pyyaml(text).places == places


def test_places_of_texts_only_pyyaml_reads():
    text = "instances: {a: {component: b},\n  b: {}}\nplacements:\n  <<: {c: {}}\n  a: {x: 1}\n"
    assert not read_here(text)[0]
    assert reading.read(text).places == {
        "instances": {"a": (1, 13), "b": (2, 3)},
        "placements": {"c": (4, 8), "a": (5, 3)},
    }


@pytest.mark.parametrize(
    "text",
    [
        pytest.param("# *\n", id="star-in-a-comment"),
        pytest.param("&a 1\n", id="scalar-document"),
        pytest.param("a: &x [1, 2]\nb: [*x, *x, *x]\nc: *x\n", id="aliases"),
        pytest.param("a: &x\n  k: 1\nb:\n  <<: *x\n  l: 2\n", id="merge"),
    ],
)
def test_aliases_within_the_bound_are_read(text):
    """Aliases are read as PyYAML reads them while they expand into fewer
    values than the bound; only PyYAML reads them."""
    assert not read_here(text)[0]
    assert same_as_pyyaml(text) is False
