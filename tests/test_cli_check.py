"""from-yaml-gen-patch check: which instances the released generator's code
places wrongly, where they are in the file and why; what it cannot read,
what it skips, and what cannot be generated safely (with regenerate, which
never writes code for it), run in this process through main()."""

from __future__ import annotations

import ast
import builtins
import json
import re
import textwrap
from pathlib import Path

import pytest
import yaml

from commands import BROKEN, MIRRORED, PLAIN, run, write
from tessarin.core.from_yaml_gen_patch_cli import reading, rules, safety, sample


def affected(text: str) -> dict[str, list[str]]:
    found = rules.affected(reading.load(textwrap.dedent(text)))
    return {a.instance: list(a.reasons) for a in found}


# YAML files that are not layout descriptions, as a repository has them.
CI = "jobs:\n  test:\n    runs-on: ubuntu-latest\n    steps: [{run: make test}]\n"
SETTINGS = "line-length: 100\nselect: [E, F]\n"


def test_check_says_which_instances_where_and_why(tmp_path, capsys):
    write(tmp_path, "mirrored.yaml", MIRRORED)
    write(tmp_path, "plain.yaml", PLAIN)
    assert run("check", tmp_path) == 1
    assert capsys.readouterr().out == (
        f"{tmp_path}/mirrored.yaml: 3 of 4 instances affected\n"
        f"{tmp_path}/mirrored.yaml:8:3: u2: mirror: a port name (o3)\n"
        f"{tmp_path}/mirrored.yaml:9:3: u5: placed from u2's port o2\n"
        f"{tmp_path}/mirrored.yaml:6:3: u7: connected to u2\n"
        "check: 2 descriptions: 1 affected, 1 not affected, 0 could not be read\n"
    )


# The same description in other forms, each instance's place in it (its key
# under placements, else under instances): as the fast reader reads it, as
# PyYAML does (a non-ASCII comment leaves it to PyYAML), and in flow style.
PLACES = [
    pytest.param(MIRRORED, {"u2": (8, 3), "u5": (9, 3), "u7": (6, 3)}, id="block"),
    pytest.param(
        MIRRORED + "    # réglé\n", {"u2": (8, 3), "u5": (9, 3), "u7": (6, 3)}, id="block-pyyaml"
    ),
    pytest.param(
        """\
        name: mirrored
        instances: {u1: {component: bend}, u2: {component: bend},
          u5: {component: pad}, u7: {component: bend}}
        placements: {u2: {mirror: o3, x: 4},
                     "u5": {xmin: "u2,o2", y: 0}}
        connections: {"u7,o1": "u2,o2"}
        """,
        {"u2": (4, 14), "u5": (5, 14), "u7": (3, 25)},
        id="flow",
    ),
    pytest.param(
        """\
        name: mirrored
        instances: {u1: x, u2: x, u5: x, u7: x}
        placements:
          u2:
            mirror: o3
          'u5': {xmin: "u2,o2"}
        connections:
          u7,o1: u2,o2
        """,
        {"u2": (4, 3), "u5": (6, 3), "u7": (2, 34)},
        id="flow-instances",
    ),
]


@pytest.mark.parametrize(("text", "places"), PLACES)
def test_places_in_the_file(tmp_path, capsys, text, places):
    path = write(tmp_path, "d.yaml", text)
    assert run("check", "--json", path) == 1
    (entry,) = json.loads(capsys.readouterr().out)["descriptions"]
    assert {a["instance"]: (a["line"], a["column"]) for a in entry["affected"]} == places
    assert run("check", path) == 1
    lines = capsys.readouterr().out.splitlines()[1:-1]
    assert [line.split(": ")[0] for line in lines] == [
        f"{path}:{line}:{column}" for line, column in places.values()
    ]


# placements (and connections), the reasons of each affected instance
REASONS = [
    ("mirror-true", "a: {mirror: true}", {"a": ["mirror: true without a port"]}),
    # An empty port is no port.
    (
        "mirror-true-empty-port",
        "a: {mirror: true, port: ''}",
        {"a": ["mirror: true without a port"]},
    ),
    (
        "mirror-true-rotated",
        "a: {mirror: yes, rotation: '90'}",
        {"a": ["mirror: true without a port, rotated by 90"]},
    ),
    ("mirror-number", "a: {mirror: 12.5, port: o1}", {"a": ["mirror: a number (12.5)"]}),
    ("mirror-one", "a: {mirror: 1}", {"a": ["mirror: a number (1)"]}),
    ("mirror-negative", "a: {mirror: -2}", {"a": ["mirror: a number (-2)"]}),
    ("mirror-true-port", "a: {mirror: true, port: o1}", {}),
    ("mirror-false-zero-empty", "a: {mirror: 0}\n  b: {mirror: ''}\n  d: {mirror: no}", {}),
    # Read, and placed nowhere wrong.
    ("empty-record", "a:\n  b: {x: 'a,o1'}", {}),
    (
        "rotated-edge",
        "a: {rotation: -90, xmax: 3}",
        {"a": ["rotated by -90 and placed by its edge xmax"]},
    ),
    (
        "rotated-edges",
        "a: {rotation: 45.5, xmin: 0, ymax: 1}",
        {"a": ["rotated by 45.5 and placed by its edges xmin and ymax"]},
    ),
    ("rotated-720-edge", "a: {rotation: 720, xmin: 0}", {}),
    ("rotated-position", "a: {rotation: 90, x: 1, y: 2}", {}),
    (
        "from-anchor",
        "a: {mirror: o2}\n  b: {y: 'a, east'}",
        {"a": ["mirror: a port name (o2)"], "b": ["placed from a's anchor east"]},
    ),
    (
        "from-expression",
        "a: {mirror: o2}\n  b: {x: 'a.xmax + 1'}",
        {
            "a": ["mirror: a port name (o2)"],
            "b": ["placed from an expression that reads a (a.xmax + 1)"],
        },
    ),
    # Python reads ﬁx as fix (NFKC), so the expression reads the instance fix.
    (
        "from-expression-compatibility-character",
        "fix: {mirror: o2}\n  b: {x: 'ﬁx.xmax + 1'}",
        {
            "fix": ["mirror: a port name (o2)"],
            "b": ["placed from an expression that reads fix (ﬁx.xmax + 1)"],
        },
    ),
    (
        "from-expression-of-any-script",
        "é: {mirror: o2}\n  b: {x: 'é.xmax + 1'}",
        {
            "é": ["mirror: a port name (o2)"],
            "b": ["placed from an expression that reads é (é.xmax + 1)"],
        },
    ),
    # Read after its own mirror, which the released code puts elsewhere.
    (
        "own-expression-mirrored",
        "a: {mirror: o1, x: 'a.xmax + 1'}",
        {
            "a": [
                "mirror: a port name (o1)",
                "placed from an expression that reads its own geometry (a.xmax + 1)",
            ]
        },
    ),
    (
        "unused-reference",
        "a: {mirror: o2}\n  b: {x: 1, y: 'a,o1', ymin: 'a,o1'}",
        {
            "a": ["mirror: a port name (o2)"],
            "b": ["y together with ymin: the builder refuses it", "placed from a's port o1"],
        },
    ),
    ("from-unaffected", "a: {rotation: 90}\n  b: {x: 'a,o1'}", {}),
    (
        "transitive",
        "d: {x: 'b,o1'}\n  b: {y: 'a,o2'}\n  a: {mirror: true}",
        {
            "a": ["mirror: true without a port"],
            "b": ["placed from a's port o2"],
            "d": ["placed from b's port o1"],
        },
    ),
    (
        "every-reason",
        "a: {mirror: o1}\n  b: {mirror: 2, y: 'a,o1'}\nconnections:\n  b,o2: a,o3",
        {
            "a": ["mirror: a port name (o1)"],
            "b": ["mirror: a number (2)", "placed from a's port o1", "connected to a"],
        },
    ),
    # The other end of a connection is not moved by it.
    (
        "connected-from",
        "b: {mirror: true}\nconnections:\n  b,o1: a,o2",
        {"b": ["mirror: true without a port"]},
    ),
    # The builder refuses these; the released code places them all the same.
    (
        "port-with-edge",
        "a: {port: o1, xmin: 3}",
        {"a": ["port o1 together with its edge xmin: the builder refuses it"]},
    ),
    (
        "port-with-edges-behind-positions",
        "a: {port: o1, x: 1, xmax: 2, y: 0}",
        {
            "a": [
                "port o1 together with its edge xmax: the builder refuses it",
                "x together with xmax: the builder refuses it",
            ]
        },
    ),
    ("x-with-xmin", "a: {x: 1, xmin: 5}", {"a": ["x together with xmin: the builder refuses it"]}),
    (
        "zero-with-zero",
        "a: {x: 0, xmin: 0}",
        {"a": ["x together with xmin: the builder refuses it"]},
    ),
    (
        "xmin-with-xmax",
        "a: {xmin: 0, xmax: 1}",
        {"a": ["xmin together with xmax: the builder refuses it"]},
    ),
    (
        "all-three",
        "a: {x: 1, xmin: 0, xmax: 1}",
        {"a": ["x together with xmin and xmax: the builder refuses it"]},
    ),
    (
        "both-axes",
        "a: {y: 1, ymax: 2, xmin: 0, xmax: 1}\n  b: {x: 'a,o1'}",
        {
            "a": [
                "xmin together with xmax: the builder refuses it",
                "y together with ymax: the builder refuses it",
            ],
            "b": ["placed from a's port o1"],
        },
    ),
    ("none-does-not-count", "a: {x: 1, xmin: null, xmax: ~}", {}),
]


@pytest.mark.parametrize(
    ("placements", "reasons"), [pytest.param(*r[1:], id=r[0]) for r in REASONS]
)
def test_reasons(placements, reasons):
    text = "instances: {a: {}, b: {}, d: {}, é: {}, fix: {}}\nplacements:\n  " + placements + "\n"
    assert affected(text) == reasons


def alias_bomb(levels: int = 9) -> str:
    """A description of a few hundred bytes whose name its aliases expand
    into 9 ** levels strings."""
    lines = ['a0: &a0 ["lol","lol","lol","lol","lol","lol","lol","lol","lol"]']
    for level in range(1, levels):
        lines.append(f"a{level}: &a{level} [" + ",".join([f"*a{level - 1}"] * 9) + "]")
    return "\n".join(lines) + f"\nname: *a{levels - 1}\ninstances: {{a: {{component: bend}}}}\n"


# a description, the error check reports
ERRORS = [
    ("list", "- a\n- b\n", "not a layout description: its top level is a list, not a mapping"),
    ("empty", "# nothing\n", "not a layout description: its top level is empty, not a mapping"),
    ("no-instances", CI, "not a layout description: a mapping without instances"),
    ("instances-list", "instances: [a, b]\n", "instances: a mapping, not a list"),
    (
        "record-list",
        "instances: {a: {}}\nplacements: {a: [1]}\n",
        "placements: a: a mapping, not a list",
    ),
    (
        "unlisted",
        "instances: {a: {}}\nplacements: {b: {x: 1}}\n",
        "placements: b: not one of the instances",
    ),
    (
        "unknown-field",
        "instances: {a: {}}\nplacements: {a: {angle: 90}}\n",
        "a: not placement fields: angle",
    ),
    (
        "bad-rotation",
        "instances: {a: {}}\nplacements: {a: {rotation: abc}}\n",
        "a: rotation: 'abc' is not a number",
    ),
    (
        "null-mirror",
        "instances: {a: {}}\nplacements: {a: {mirror: null}}\n",
        "a: mirror: None is not true, false, a port name or a number",
    ),
    (
        "bad-connection",
        "instances: {a: {}}\nconnections:\n  a,o1: z,o2\n",
        "connections: a,o1: z,o2: 'z,o2' is not one of the instances and a port",
    ),
    (
        "connection-without-port",
        "instances: {a: {}, b: {}}\nconnections:\n  a,o1: b\n",
        "connections: a,o1: b: 'b' is not one of the instances and a port",
    ),
    (
        "loop",
        "instances: {a: {}, b: {}}\nplacements:\n  a: {x: 'b,o1'}\n  b: {y: 'a,o2'}\n",
        "placements and connections read each other in a loop, which the builder and the "
        "generator refuse: a -> b -> a",
    ),
    (
        "loop-own-port",
        "instances: {a: {}}\nplacements:\n  a: {mirror: true, port: o1, x: 'a,o3'}\n",
        "placements and connections read each other in a loop, which the builder and the "
        "generator refuse: a -> a",
    ),
    (
        "loop-through-connection",
        "instances: {a: {}, b: {}}\nplacements: {a: {x: 'b,o1'}}\nconnections:\n  b,o1: a,o2\n",
        "placements and connections read each other in a loop, which the builder and the "
        "generator refuse: a -> b -> a",
    ),
    (
        "yaml",
        BROKEN,
        "cannot read the YAML: expected ',' or '}', but got '<stream end>' at line 4, column 1",
    ),
    ("not-utf8", b"name: \xff\n", "not UTF-8 text: "),
    (
        "no-such-date",
        "name: x\ninstances: {}\nmade: 2001-02-30\n",
        "cannot read the YAML: '2001-02-30' is not a valid timestamp (day is out of range for "
        "month) at line 3, column 7",
    ),
    ("bad-float", "a: !!float abc\n", "cannot read the YAML: 'abc' is not a valid float at line 1"),
    ("bad-int", "a: !!int abc\n", "cannot read the YAML: 'abc' is not a valid int at line 1"),
    ("bad-timestamp", "a: !!timestamp x\n", "cannot read the YAML: 'x' is not a valid timestamp"),
    ("empty-float", "a: !!float\n", "cannot read the YAML: '' is not a valid float at line 1"),
    (
        "nested-5000-deep",
        "a: " + "[" * 5000 + "]" * 5000 + "\n",
        "cannot read the YAML: nested more than 100 levels deep at line 1, column 103",
    ),
    (
        "nested-block",
        "a:\n" + "".join(" " * i + "k:\n" for i in range(1, 600)),
        "cannot read the YAML: nested more than 100 levels deep at line 100, column 100",
    ),
    (
        "alias-bomb",
        alias_bomb(),
        "cannot read the YAML: its aliases expand it into more than 1,000,000 values",
    ),
    ("holds-itself", "a: &a [*a]\n", "cannot read the YAML: it holds itself through an alias"),
]


@pytest.mark.parametrize(("text", "error"), [pytest.param(*r[1:], id=r[0]) for r in ERRORS])
def test_check_reports_what_it_cannot_read(tmp_path, capsys, text, error):
    path = write(tmp_path, "d.yaml", text)
    assert run("check", path) == 2
    out = capsys.readouterr().out
    assert out.startswith(f"{path}: error: {error}")
    assert len(out) < 1_000  # never a value of unbounded size
    assert out.endswith("check: 1 description: 0 affected, 0 not affected, 1 could not be read\n")


def test_alias_bomb_is_small():
    assert len(alias_bomb()) < 500


def test_json_is_always_printed(tmp_path, capsys):
    """Every kind of bad input, in one folder with a description: each is
    reported and none stops the others."""
    for index, (_, text, _) in enumerate(ERRORS):
        write(tmp_path, f"bad{index:02}.yaml", text)
    write(tmp_path, "z.yaml", MIRRORED)
    assert run("check", "--json", tmp_path) == 2
    entries = json.loads(capsys.readouterr().out)["descriptions"]
    skipped = {"list", "empty", "no-instances"}  # found in a folder
    for (name, _, error), entry in zip(ERRORS, entries, strict=False):
        if name in skipped:
            assert entry["skipped"] == error
        else:
            assert entry["error"].startswith(error), name
    assert [a["instance"] for a in entries[-1]["affected"]] == ["u2", "u5", "u7"]


@pytest.mark.parametrize(
    ("contents", "status"),
    [
        pytest.param({"plain.yaml": PLAIN}, 0, id="nothing-affected"),
        pytest.param({"plain.yaml": PLAIN, "m.yml": MIRRORED}, 1, id="something-affected"),
        pytest.param({"m.yaml": MIRRORED, "broken.yaml": BROKEN}, 2, id="one-unreadable"),
        pytest.param({"notes.txt": PLAIN}, 2, id="no-descriptions-in-the-folder"),
        pytest.param({"ci.yaml": CI, "m.yaml": MIRRORED}, 1, id="others-skipped"),
        pytest.param({"ci.yaml": CI, ".ruff.yml": SETTINGS}, 0, id="only-others"),
    ],
)
def test_check_exit_status(tmp_path, capsys, contents, status):
    for name, text in contents.items():
        write(tmp_path, name, text)
    assert run("check", "--quiet", tmp_path) == status
    assert run("check", tmp_path / "missing.yaml") == 2


def test_a_folder_of_descriptions_and_other_yaml(tmp_path, capsys):
    """Files that are not layout descriptions are skipped in a folder and
    counted; named, they are refused, unless --skip-others."""
    write(tmp_path, ".github/workflows/ci.yml", CI)  # hidden: never looked at
    write(tmp_path, "ci.yaml", CI)
    write(tmp_path, "lint/settings.yaml", SETTINGS)
    write(tmp_path, "empty.yaml", "")
    write(tmp_path, "designs/plain.yaml", PLAIN)
    write(tmp_path, "designs/ring.yaml", MIRRORED)
    assert run("check", "--quiet", tmp_path) == 1
    assert capsys.readouterr().out == (
        "check: 5 descriptions: 1 affected, 1 not affected, 0 could not be read, "
        "3 skipped: not layout descriptions\n"
    )
    assert run("check", tmp_path / "ci.yaml", tmp_path / "designs/plain.yaml") == 2
    assert capsys.readouterr().out == (
        f"{tmp_path}/ci.yaml: error: not a layout description: a mapping without instances\n"
        "check: 2 descriptions: 0 affected, 1 not affected, 1 could not be read\n"
    )
    assert run("check", "--skip-others", tmp_path / "ci.yaml", tmp_path / "empty.yaml") == 0
    assert capsys.readouterr().out == (
        "check: 2 descriptions: 0 affected, 0 not affected, 0 could not be read, "
        "2 skipped: not layout descriptions\n"
    )


def test_check_json(tmp_path, capsys, monkeypatch):
    write(tmp_path, "a/mirrored.yaml", MIRRORED)
    write(tmp_path, "a/plain.yaml", PLAIN)
    write(tmp_path, "a/ci.yaml", CI)
    write(tmp_path, "broken.yaml", BROKEN)
    monkeypatch.chdir(tmp_path)
    assert run("check", "--json", "a/", "broken.yaml", "nowhere") == 2
    assert json.loads(capsys.readouterr().out) == {
        "descriptions": [
            {
                "path": "a/ci.yaml",
                "affected": [],
                "error": None,
                "skipped": "not a layout description: a mapping without instances",
            },
            {
                "path": "a/mirrored.yaml",
                "affected": [
                    {
                        "instance": "u2",
                        "reasons": ["mirror: a port name (o3)"],
                        "line": 8,
                        "column": 3,
                    },
                    {
                        "instance": "u5",
                        "reasons": ["placed from u2's port o2"],
                        "line": 9,
                        "column": 3,
                    },
                    {"instance": "u7", "reasons": ["connected to u2"], "line": 6, "column": 3},
                ],
                "error": None,
            },
            {"path": "a/plain.yaml", "affected": [], "error": None},
            {
                "path": "broken.yaml",
                "affected": [],
                "error": "cannot read the YAML: expected ',' or '}', but got '<stream end>' "
                "at line 4, column 1 (while parsing a flow mapping at line 3, column 6)",
            },
            {"path": "nowhere", "affected": [], "error": "no such file or folder"},
        ]
    }


def test_a_failure_of_the_rules_stops_no_other(tmp_path, capsys, monkeypatch):
    """A fault of the command's own on one description is that
    description's error, in one line, and the others are checked."""
    write(tmp_path, "a.yaml", PLAIN)
    write(tmp_path, "b.yaml", MIRRORED)

    def fail_on_plain(data):
        if data.get("name") == "plain":
            raise TypeError("x" * 10_000)
        return real(data)

    real = rules.affected
    monkeypatch.setattr(rules, "affected", fail_on_plain)
    assert run("check", tmp_path) == 2
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith(f"{tmp_path}/a.yaml: error: cannot be checked: TypeError: xxx")
    assert len(out[0]) < 200
    assert out[1] == f"{tmp_path}/b.yaml: 3 of 4 instances affected"


# --- what cannot be generated safely ----------------------------------------

# Each sets builtins.injected when the released generator's code for it runs.
PAYLOAD = "__import__('builtins').__dict__.update(injected=1)"


def unsafe(instances=None, placements=None, **more) -> str:
    data = {"name": "chip", "instances": instances or {"a": {"component": "bend"}}}
    if placements:
        data["placements"] = placements
    data.update(more)
    return yaml.safe_dump(data, sort_keys=False, allow_unicode=True)


BEND = {"component": "bend"}
LINKS = {"links": {"a,o1": "a,o2"}}
# a description, what check says of it, and what the released code does
# with it ("runs" the payload, "breaks" on it, or None: not run here)
UNSAFE = [
    # Valid code wherever the name is written: it runs, then fails.
    (
        "instance-line-break",
        unsafe({f"c\n    -({PAYLOAD})\n    [*y]": BEND}),
        "\\n    -(__import__('builtins').__dict__.update(injected=1))\\n",
        "runs",
    ),
    ("instance-subscript", unsafe({f"c[{PAYLOAD}]": BEND}), "not a Python identifier", "runs"),
    ("instance-keyword", unsafe({"class": BEND}), "instance class: a Python keyword", "breaks"),
    (
        "instance-debug",
        unsafe({"__debug__": BEND}),
        "instance __debug__: a name Python does not let code bind",
        None,
    ),
    (
        "instance-debug-compatibility-form",
        unsafe({"__𝐝ebug__": BEND}),
        "instance __𝐝ebug__ (Python reads it as __debug__): a name Python does not let code bind",
        "breaks",
    ),
    ("instance-number", unsafe({1: BEND}), "instance 1: not a Python identifier", "breaks"),
    (
        "instance-component",
        unsafe({"a": BEND, "c": BEND}),
        "instance c: the released generator's function uses it itself (as a sample",
        "breaks",
    ),
    (
        "instance-library",
        unsafe({"lib": BEND, "a": BEND}),
        "instance lib: the released generator's function uses it itself",
        "breaks",
    ),
    (
        "instance-temporary",
        unsafe({"_x_offset": BEND, "a": BEND}, {"a": {"xmin": 0}, "_x_offset": {"x": 1}}),
        "instance _x_offset: ",
        None,
    ),
    ("instance-import", unsafe({"qm": BEND}), "instance qm: ", None),
    ("instance-imported-name", unsafe({"Component": BEND}), "instance Component: ", "breaks"),
    (
        "instance-function",
        unsafe({"chip": BEND}),
        "instance chip: the generated function's own",
        None,
    ),
    (
        "instance-compatibility-form",
        unsafe({"ｃ": BEND, "a": BEND}),
        "instance ｃ (Python reads it as c): ",
        "breaks",
    ),
    (
        "instances-one-name",
        unsafe({"ﬁx": BEND, "fix": BEND}),
        "instances fix and ﬁx are one name in Python (fix)",
        None,
    ),
    (
        "name-ends-the-docstring",
        unsafe(name=f'x"""\n    {PAYLOAD}\n    """'),
        "holds a line break, which ends the docstring: what follows it would run",
        "runs",
    ),
    (
        "name-quotes",
        unsafe(name=f'x"""; {PAYLOAD}; """'),
        'holds """, which ends the docstring',
        "runs",
    ),
    ("name-line-separator", unsafe(name="x\u2028y"), "name: 'x\\u2028y' holds a line break", None),
    ("name-nul", unsafe(name="x\0y"), "holds a NUL character", "breaks"),
    (
        "name-backslash",
        unsafe(name="x\\N"),
        "name: 'x\\\\N' holds a backslash, which the docstring reads as the start of an escape",
        "breaks",
    ),
    ("name-surrogate", unsafe(name="x\ud800"), "holds a lone surrogate", None),
    (
        "name-list",
        unsafe(name=['"""']),
        "name: a list of 1 items is written into the docstring",
        None,
    ),
    (
        "route-line-break",
        unsafe(routes={f"r\n    {PAYLOAD}": LINKS}),
        "holds a line break, which ends the comment: what follows it would run",
        "runs",
    ),
    (
        "route-form-feed",
        unsafe(routes={"r\fx": LINKS}),
        "holds a line break, which ends the comment",
        None,
    ),
    (
        "setting-key",
        unsafe({"a": {"component": "bend", "settings": {f"w={PAYLOAD}, v": 1}}}),
        "not a Python identifier, and the generator writes it into the code as it stands, as a "
        "keyword argument",
        "runs",
    ),
    (
        "settings-not-a-mapping",
        unsafe({"a": {"component": "bend", "settings": [["w", 1]]}}),
        "settings of a: a list of 1 items is not a mapping",
        None,
    ),
    ("position-call", unsafe(placements={"a": {"x": PAYLOAD}}), "x of a: ", "runs"),
    (
        "position-other-name",
        unsafe(placements={"a": {"y": "lib.routers"}}),
        "it reads lib, which is not one of the instances",
        "breaks",
    ),
    (
        "position-dunder",
        unsafe(placements={"a": {"x": "a.__class__"}}),
        "it reads the attribute __class__",
        "breaks",
    ),
    (
        "route-end",
        unsafe(routes={"r1": {"links": {f"{PAYLOAD} or a,o1": "a,o2"}}}),
        "route r1: ",
        None,
    ),
    ("port-end", unsafe(ports={"o1": f"{PAYLOAD} or a,o1"}), "port o1: ", None),
    (
        "position-unlisted-instance",
        unsafe(placements={"a": {"xmin": f"{PAYLOAD}.x,o1"}}),
        "before its comma is not one of the instances",
        "runs",
    ),
]


@pytest.mark.parametrize(
    ("text", "reason", "effect"), [pytest.param(*row[1:], id=row[0]) for row in UNSAFE]
)
def test_check_refuses_what_cannot_be_generated_safely(tmp_path, capsys, text, reason, effect):
    path = write(tmp_path, "chip.yaml", text)
    assert run("check", path) == 2
    out = capsys.readouterr().out
    assert out.startswith(f"{path}: error: cannot be generated safely: "), out
    assert reason in out
    assert out.endswith(
        "check: 1 description: 0 affected, 0 not affected, 0 could not be read, "
        "1 cannot be generated safely\n"
    )


def run_released(upstream, text: str) -> str:
    """What running the released generator's code for ``text`` does."""
    import released

    code = upstream.from_yaml_to_code(text)
    builtins.__dict__.pop("injected", None)
    raised = False
    try:
        released.run(code)
    except Exception:
        raised = True
    finally:
        ran = builtins.__dict__.pop("injected", None)
    return "runs" if ran else "breaks" if raised else "nothing"


@pytest.mark.stand_in
@pytest.mark.parametrize(
    ("text", "effect"), [pytest.param(row[1], row[3], id=row[0]) for row in UNSAFE if row[3]]
)
def test_the_unsafe_cases_are_real(upstream, text, effect):
    """The released generator's code for each case runs its payload, or
    fails: the refusals guard against something."""
    assert run_released(upstream, text) == effect


@pytest.mark.stand_in
@pytest.mark.parametrize("case", [pytest.param(row[:2], id=row[0]) for row in UNSAFE])
def test_regenerate_never_writes_code_for_them(upstream, tmp_path, capsys, case):
    name, text = case
    path = write(tmp_path, "chip.yaml", text)
    assert run("regenerate", "--force", path) == 2
    out = capsys.readouterr().out
    assert list(tmp_path.glob("*.py")) == []
    # A name that is not text cannot name a function either, which says so first.
    said = "its name is" if name == "name-list" else "failed: cannot be generated safely: "
    assert said in out


# Parts that look odd but are written into the code safely: check does not
# refuse them, and the released code for each runs.
SAFE = [
    # Python tells keywords before it reads names in their NFKC form: these
    # bind the names if and True.
    ("compatibility-form-of-a-keyword", unsafe({"ｉｆ": BEND})),
    ("compatibility-form-of-true", unsafe({"Ｔｒｕｅ": BEND})),
    # A comment holds a backslash as it stands.
    ("route-name-backslash", unsafe(routes={"r\\N": LINKS})),
]


@pytest.mark.stand_in
@pytest.mark.parametrize("text", [pytest.param(row[1], id=row[0]) for row in SAFE])
def test_what_is_generated_safely(upstream, tmp_path, capsys, text):
    assert run("check", write(tmp_path, "chip.yaml", text)) == 0
    assert run_released(upstream, text) == "nothing"


# A setting's value as a description writes it, and why check refuses it
# (None: it does not).  The generator writes a str by its repr() and
# anything else by its str(), the items of a list, a mapping or a set by
# their repr().
SETTING_VALUES = [
    ("date", "2001-12-13", "as 2001-12-13, which Python reads as arithmetic, whose value is 1976"),
    (
        "date-with-leading-zeros",
        "2001-02-03",
        "which Python reads as no value: it does not compile (leading zeros",
    ),
    ("time", "2001-12-14 21:59:43.10-05:00", "which Python reads as no value: it does not compile"),
    ("nan", ".nan", "nan is written into the code as nan, which Python reads as the name nan"),
    ("minus-infinity", "-.inf", "which Python reads as the name inf negated, not a value"),
    (
        "a-date-in-a-list",
        "[1, 2001-12-13]",
        "a list of 2 items holds datetime.date(2001, 12, 13), which is written into the code as "
        "datetime.date(2001, 12, 13), which Python reads as a call, not a value",
    ),
    ("infinity-in-a-mapping", "{a: .inf}", "a dict of 1 items holds inf, which is written"),
    ("a-number", "1.5", None),
    ("minus-zero", "-0.0", None),
    ("text", "'2001-12-13'", None),
    ("a-list", "[1, two, {three: null}, true]", None),
    ("bytes", "!!binary aGk=", None),
    ("a-set", "!!set {a: null, b: null}", None),
    ("a-large-int", "123456789012345678901234567890", None),
]


def python_reads(code: str, key: str) -> object:
    """What Python reads as the value of the keyword argument ``key`` in
    ``code``; the type of the error when it reads none."""
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return SyntaxError
    (value,) = [
        node.value for node in ast.walk(tree) if isinstance(node, ast.keyword) and node.arg == key
    ]
    try:
        return eval(compile(ast.Expression(value), "<setting>", "eval"), {"__builtins__": {}})
    except Exception as error:
        return type(error)


@pytest.mark.stand_in
@pytest.mark.parametrize(
    ("value", "why"), [pytest.param(*row[1:], id=row[0]) for row in SETTING_VALUES]
)
def test_setting_values(upstream, tmp_path, capsys, value, why):
    """Refused exactly where Python reads the text the generator writes for
    the value as something else, with a reason that says what it reads."""
    text = f"name: chip\ninstances:\n  a:\n    component: bend\n    settings:\n      v: {value}\n"
    status = run("check", write(tmp_path, "chip.yaml", text))
    out = capsys.readouterr().out
    if why is None:
        assert status == 0, out
    else:
        assert status == 2
        assert "cannot be generated safely: setting v of a: " in out and why in out
    given = yaml.safe_load(text)["instances"]["a"]["settings"]["v"]
    assert (python_reads(upstream.from_yaml_to_code(text), "v") != given) == (why is not None)


# a position, and why it is refused (None: written safely)
POSITIONS = [
    ("a.xmax + 1", None),
    ("a.ports['o1'].x", None),
    ("-(a.ports['o1'].center[0] + 2) / 2 * 3", None),
    (" 1.5 ", None),
    ("ﬁx.ymin - 1", None),
    ("a,o1", None),
    ("a , east", None),
    ("a.move(1)", "it calls something"),
    ("a.move((1, 2))", "'a.move((1' before its comma is not one of the instances"),
    ("a.xmax + lib", "it reads lib, which is not one of the instances"),
    ("a._trans", "it reads the attribute _trans"),
    ("a.ports[a.x]", "it subscripts with something other than a constant"),
    ("2 ** 10", "it holds the operator Pow"),
    ("'abc'", "it holds the constant 'abc'"),
    ("True", "it holds the constant True"),
    ("(1).real", "it reads an attribute of something that is not an instance"),
    ("z,o1", "'z' before its comma is not one of the instances"),
    ("a,", "it holds Python other than arithmetic (Tuple)"),
    ("1 # a", "it holds a line break, a comment sign, a backslash or a NUL"),
    ("1 \\\n+ 1", "it holds a line break, a comment sign, a backslash or a NUL"),
    ("a.x if 1 else 2", "it holds Python other than arithmetic (IfExp)"),
    ("(a := 1)", "it holds Python other than arithmetic (NamedExpr)"),
    ("1 +", "it is not a Python expression"),
    ("(" * 300 + "1" + ")" * 300, "it is not a Python expression"),
]


@pytest.mark.parametrize(("value", "why"), POSITIONS)
def test_positions(value, why):
    description = {"instances": {"a": {}, "fix": {}}, "placements": {"a": {"ymax": value}}}
    found = safety.problems(description, frozenset())
    if why is None:
        assert found == []
    else:
        (reason,) = found
        assert reason.startswith("ymax of a: ") and why in reason


@pytest.mark.stand_in
def test_reserved_names_come_from_the_installed_text(upstream, tmp_path, capsys, monkeypatch):
    """The names are read from the text the installed generator writes: one
    whose library handle is another name reserves that name instead."""
    own = upstream.from_yaml_to_code

    def other_handle(yaml_text, function_name=None):
        return re.sub(r"\blib\b", "pdk", own(yaml_text, function_name))

    monkeypatch.setattr(upstream, "from_yaml_to_code", other_handle)
    for name, status in (("pdk", 2), ("lib", 0)):
        assert run("check", write(tmp_path, f"{name}.yaml", unsafe({name: BEND}))) == status
    out = capsys.readouterr().out
    assert "instance pdk: the generated function uses it itself" in out
    assert safety.installed() == safety.Reserved(
        safety.SAMPLED.names - {"lib"} | {"pdk"}, sampled=False
    )


@pytest.mark.stand_in
def test_the_sample_is_what_the_generator_writes_for_the_probe(upstream, mod):
    """The texts kept for when the installed generator cannot be asked are
    the stand-in's (the released generator's double) and the patch's."""
    own = upstream._generate_placement_code
    assert upstream.from_yaml_to_code(safety.PROBE) == sample.RELEASED
    mod.apply()
    assert upstream.from_yaml_to_code(safety.PROBE) == sample.PATCHED
    upstream._generate_placement_code = own
    assert safety.installed() == safety.Reserved(safety.SAMPLED.names)
    assert {"c", "lib", "qm", "Component", "create_component", "_x_offset", "ValueError"} <= (
        safety.SAMPLED.names
    )
    assert not safety.SAMPLED.names & safety.PROBE_INSTANCES


@pytest.mark.stand_in
def test_installed_leaves_the_upstream_as_found(upstream, mod):
    own = upstream._generate_placement_code
    safety.installed()
    assert upstream._generate_placement_code is own
    mod.apply()
    safety.installed()
    assert upstream._generate_placement_code is mod._generate_placement_code


def test_the_check_hook_skips_other_yaml(tmp_path, capsys):
    """pre-commit passes every YAML file of a commit by name: the check hook
    skips those that are not layout descriptions and still finds the rest."""
    hooks = yaml.safe_load((Path(__file__).parent.parent / ".pre-commit-hooks.yaml").read_text())
    (entry,) = (hook["entry"] for hook in hooks if hook["id"] == "from-yaml-gen-patch-check")
    program, *argv = entry.split()
    assert program == "from-yaml-gen-patch"
    others = [write(tmp_path, "ci.yaml", CI), write(tmp_path, "list.yaml", "- a\n")]
    assert run(*argv, *others) == 0
    assert run(*argv, *others, write(tmp_path, "m.yaml", MIRRORED)) == 1
    assert run(*argv, *others, write(tmp_path, "b.yaml", BROKEN)) == 2


@pytest.mark.stand_in
def test_a_generator_that_refuses_the_probe_leaves_the_sample(
    upstream, monkeypatch, tmp_path, capsys
):
    """The released generator refuses any description while no component
    library is active: the names are then the kept sample's, and a reason
    that rests on them says so."""

    def refuses(yaml_text, function_name=None):
        raise RuntimeError("no component library is active")

    monkeypatch.setattr(upstream, "from_yaml_to_code", refuses)
    assert safety.installed() is safety.SAMPLED
    assert run("check", write(tmp_path, "d.yaml", unsafe({"lib": BEND}))) == 2
    assert "as a sample of its text shows: the installed generator could not be asked" in (
        capsys.readouterr().out
    )
