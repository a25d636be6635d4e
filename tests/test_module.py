"""Loading the module: its namespace, its function objects and the rules for
loading it once per process and into one interpreter."""

from __future__ import annotations

import ast
import copy
import importlib
import importlib.metadata
import inspect
import os
import pickle
import re
import subprocess
import sys
import textwrap
import types
import weakref
from pathlib import Path

import pytest

from catalog import FUNCTIONS, MODULE
from conftest import UPSTREAM_DIR, run_python

ROOT = Path(__file__).parent.parent

DOC = (
    "Patch for quillmask's from_yaml_gen._generate_placement_code.\n"
    "\n"
    "The upstream function generates `inst.mirror()` calls which use cellweave's\n"
    "`imirror()` (geometric reflection around a line).  However, `from_yaml.py`\n"
    "(the component builder) uses `dcplx_trans *= DCplxTrans(1, 0, True, 0, 0)`\n"
    "or `dmirror_x(x)`, which produce different transforms.\n"
    "\n"
    "This patch replaces `_generate_placement_code` so the generated Python code\n"
    "matches `from_yaml`'s behaviour.\n"
)

PLACEMENT_DOC = "(str inst_name: str, placement: Placement) -> list[str]"
GENERATOR_ANNOTATIONS = {"inst_name": "str", "placement": "Placement", "return": "list[str]"}

# The documentation and the annotations (in order) of each function.
DEFINITIONS = {
    "_format_value": (
        "_format_value(value: object) -> str\n\nRe-export the upstream helper (avoids copying it).",
        {"value": "object", "return": "str"},
    ),
    "_get_anchor_point_code": (
        "_get_anchor_point_code(str inst_name: str, str anchor: str) -> str",
        {"inst_name": "str", "anchor": "str", "return": "str"},
    ),
    "_get_anchor_value_code": (
        "_get_anchor_value_code(str inst_name: str, str anchor: str, str coord: str) -> str",
        {"inst_name": "str", "anchor": "str", "coord": "str", "return": "str"},
    ),
    "_generate_position_code": (
        "_generate_position_code(value: str | float, str coord: str) -> str",
        {"value": "str | float", "coord": "str", "return": "str"},
    ),
    "_generate_rotation_code": (
        f"_generate_rotation_code{PLACEMENT_DOC}\n\nGenerate rotation code lines.",
        GENERATOR_ANNOTATIONS,
    ),
    "_generate_mirror_code": (
        f"_generate_mirror_code{PLACEMENT_DOC}\n\n"
        "Generate mirror code lines matching from_yaml.py behaviour.",
        GENERATOR_ANNOTATIONS,
    ),
    "_generate_move_code": (
        f"_generate_move_code{PLACEMENT_DOC}\n\nGenerate position/move code lines.",
        GENERATOR_ANNOTATIONS,
    ),
    "_generate_placement_code": (
        f"_generate_placement_code{PLACEMENT_DOC}\n\n"
        "Generate placement code that matches from_yaml.py behaviour.",
        GENERATOR_ANNOTATIONS,
    ),
    "apply": (
        "apply() -> None\n\nMonkey-patch quillmask's from_yaml_gen module.",
        {"return": "None"},
    ),
}


def test_namespace(mod):
    assert mod.__doc__ == DOC
    assert mod.__builtins__ is __import__("builtins")
    assert mod.TYPE_CHECKING is False
    assert "Placement" not in vars(mod)
    assert mod.__test__ == {}
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == ["TYPE_CHECKING", *FUNCTIONS]
    assert list(vars(mod))[-2:] == ["__test__", "__version__"]


def test_version_is_the_packages(mod):
    assert mod.__version__ == importlib.metadata.version("tessarin-core-from-yaml-gen-patch")


@pytest.mark.parametrize(
    ("name", "doc", "annotations"),
    [pytest.param(name, *DEFINITIONS[name], id=name) for name in FUNCTIONS],
)
def test_function_objects(mod, name, doc, annotations):
    function = getattr(mod, name)
    assert function.__name__ == function.__qualname__ == name
    assert function.__module__ == MODULE
    assert function.__doc__ == doc
    assert function.__annotations__ == annotations
    assert list(function.__annotations__) == list(annotations)
    assert function.__globals__ is vars(mod)
    assert function.__defaults__ is None
    assert function.__kwdefaults__ is None
    assert function.__closure__ is None
    assert function.__dict__ == {}
    assert isinstance(function.__code__, types.CodeType)
    assert function.__code__.co_name == f"{MODULE}.{name}"

    # Traceback entries name the line of the C++ function that runs the body.
    code = function.__code__
    source = (ROOT / code.co_filename).read_text().splitlines()
    assert re.match(r"(Ref|int) \w+\(PyObject \*", source[code.co_firstlineno - 1])

    signature = inspect.signature(function)
    params = [n for n in annotations if n != "return"]
    assert list(signature.parameters) == params
    for param in signature.parameters.values():
        assert param.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD
        assert param.default is inspect.Parameter.empty
        assert param.annotation == annotations[param.name]
    assert signature.return_annotation == annotations["return"]


def test_function_objects_behave_like_functions(mod):
    function = mod._generate_move_code
    function.marker = 1
    assert function.__dict__ == {"marker": 1}
    assert "_generate_move_code" in repr(function)
    with pytest.raises(TypeError):
        type(function)()

    class Holder:
        method = mod._format_value

    # Read through an instance it binds like a Python function.
    assert Holder().method.__func__ is mod._format_value
    assert Holder.method is mod._format_value

    def python_function(value):
        pass

    # No attribute that a Python function lacks (such as a raw offset), and
    # weak references work.
    other = mod._format_value
    assert set(dir(other)) <= set(dir(python_function))
    assert weakref.ref(other)() is other
    assert other in weakref.WeakSet([other])


def test_freed_function_clears_its_weak_references():
    # In a fresh process the module global is the function's only reference.
    run_python(
        f"""
        import weakref
        import {MODULE} as m
        called = []
        ref = weakref.ref(m._format_value, called.append)
        del m._format_value
        assert called == [ref], called
        assert ref() is None
        """
    )


def test_freed_function_releases_what_it_holds():
    # In a fresh process the module global is the function's only reference;
    # what it held loses one reference each when it is freed.
    result = run_python(
        f"""
        import sys, weakref
        import {MODULE} as m
        function = m._generate_move_code
        function.marker = 1
        held = {{
            "globals": function.__globals__,
            "annotations": function.__annotations__,
            "attribute dict": function.__dict__,
        }}
        before = {{name: sys.getrefcount(value) for name, value in held.items()}}
        ref = weakref.ref(function)
        del function, m._generate_move_code
        assert ref() is None
        print(*(before[name] - sys.getrefcount(value) for name, value in held.items()))
        """
    )
    assert result.stdout.split() == ["1", "1", "1"]


# The function attributes that no assignment or deletion changes.
READ_ONLY = ["__name__", "__qualname__", "__module__", "__doc__", "__code__", "__globals__"]


@pytest.mark.parametrize("attribute", READ_ONLY)
def test_read_only_attributes(mod, attribute):
    function = mod._generate_mirror_code
    value = getattr(function, attribute)
    with pytest.raises(AttributeError):
        setattr(function, attribute, "changed")
    with pytest.raises(AttributeError):
        delattr(function, attribute)
    assert getattr(function, attribute) is value


@pytest.mark.parametrize("name", FUNCTIONS)
def test_copy_and_pickle_give_the_function_itself(mod, name):
    function = getattr(mod, name)
    assert copy.copy(function) is function
    assert copy.deepcopy([function])[0] is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function, protocol


@pytest.fixture
def python_twin():
    """A module holding a Python function of the same name, to compare with."""
    twin = types.ModuleType("python_twin")
    exec("def _format_value(value):\n    pass\n", vars(twin))
    sys.modules[twin.__name__] = twin
    yield twin
    del sys.modules[twin.__name__]


@pytest.mark.parametrize("change", ["rebound", "deleted"])
def test_changed_global_is_pickled_as_for_a_python_function(mod, python_twin, change):
    """Pickle saves a function by name, so it refuses one whose module global
    no longer names it; copying still gives the function itself."""
    outcomes = []
    for module in (mod, python_twin):
        function = module._format_value
        if change == "rebound":
            module._format_value = lambda value: value
        else:
            del module._format_value
        assert copy.copy(function) is function and copy.deepcopy(function) is function
        with pytest.raises(pickle.PicklingError) as info:
            pickle.dumps(function)
        outcomes.append(str(info.value).replace(repr(function), "F").replace(module.__name__, "M"))
    assert outcomes[0] == outcomes[1]


def test_reload_and_reimport_keep_the_module():
    run_python(
        f"""
        import importlib, sys
        import {MODULE} as m
        m._format_value = "rebound"
        again = importlib.reload(m)
        assert again is m and m._format_value == "rebound"
        del sys.modules["{MODULE}"]
        import {MODULE} as m2
        assert m2 is m and m2._format_value == "rebound"
        """
    )


def test_second_module_object_is_refused():
    run_python(
        f"""
        import importlib.util
        spec = importlib.util.find_spec("{MODULE}")
        first = importlib.util.module_from_spec(spec)
        second = importlib.util.module_from_spec(spec)
        assert first is not second
        spec.loader.exec_module(first)
        try:
            spec.loader.exec_module(second)
        except RuntimeError as error:
            assert str(error) == (
                "Module 'from_yaml_gen_patch' has already been imported. "
                "Re-initialisation is not supported."
            ), error
        else:
            raise AssertionError("second exec succeeded")
        assert first.apply is not None and not hasattr(second, "apply")
        """
    )


@pytest.mark.parametrize(
    ("flag", "imported"),
    [("True", True), ("1", True), ("'yes'", True), ("0", False), ("''", False), ("None", False)],
)
def test_type_checking_imports_placement(flag, imported, tmp_path):
    """Any true TYPE_CHECKING imports Placement, not only the True object.

    The schematic module is a plain one of the test's own: the stand-in's
    validator imports modules that are not written for a true TYPE_CHECKING.
    """
    schematic = tmp_path / "quillmask" / "schematic.py"
    schematic.parent.mkdir()
    (schematic.parent / "__init__.py").write_text("")
    schematic.write_text("class Placement:\n    pass\n")
    run_python(
        f"""
        import sys, typing
        sys.path.insert(0, {str(tmp_path)!r})
        typing.TYPE_CHECKING = {flag}
        import {MODULE} as m
        assert m.TYPE_CHECKING is typing.TYPE_CHECKING
        if {imported}:
            import quillmask.schematic
            assert m.Placement is quillmask.schematic.Placement
        else:
            assert "Placement" not in vars(m) and "quillmask.schematic" not in sys.modules
        """,
        upstream=False,
    )


# Ways of loading the module, each a statement that loads it and binds the
# module object, where the way gives it, to `module`; `found` is the module's
# spec, found before the test changes sys.modules.
LOADS = {
    "import": f"import {MODULE} as module",
    "another name": (
        "spec = importlib.util.spec_from_file_location("
        "'elsewhere.from_yaml_gen_patch', found.origin); "
        "module = importlib.util.module_from_spec(spec); spec.loader.exec_module(module)"
    ),
    "module_from_spec": (
        "spec = found; "
        "module = importlib.util.module_from_spec(spec); spec.loader.exec_module(module)"
    ),
}
# The ways that leave sys.modules to the module's own exec step.
OWN_ENTRY = ["another name", "module_from_spec"]

# A quillmask.schematic without Placement: with TYPE_CHECKING true the body fails.
FAILING_BODY = f"""
import importlib.util, sys, traceback, types, typing
found = importlib.util.find_spec("{MODULE}")
typing.TYPE_CHECKING = True
sys.modules["quillmask.schematic"] = types.ModuleType("quillmask.schematic")
"""


@pytest.mark.parametrize("way", LOADS)
def test_failed_load_starts_again(way):
    run_python(
        FAILING_BODY
        + f"""
try:
    {LOADS[way]}
except ImportError as error:
    assert str(error) == "cannot import name Placement", error
    names = [f.name for f in traceback.extract_tb(error.__traceback__)]
    assert "init {MODULE}" in names, names
else:
    raise AssertionError("load succeeded")
assert "{MODULE}" not in sys.modules, sys.modules["{MODULE}"]
sys.modules["quillmask.schematic"].Placement = "stand-in"
import {MODULE} as m
assert m.Placement == "stand-in" and m.apply.__module__ == "{MODULE}"
assert m is not globals().get("module")
"""
    )


@pytest.mark.parametrize("when", ["before the load", "while the body runs"])
@pytest.mark.parametrize("way", OWN_ENTRY)
def test_failed_load_leaves_another_entry(way, when):
    """An entry under the module's name that is not the failed module stays."""
    run_python(
        FAILING_BODY
        + f"""
other = types.ModuleType("other")
if {when == "before the load"}:
    sys.modules["{MODULE}"] = other
else:
    def take_the_name(name):
        sys.modules["{MODULE}"] = other
        raise AttributeError(name)
    sys.modules["quillmask.schematic"].__getattr__ = take_the_name
try:
    {LOADS[way]}
except ImportError:
    pass
else:
    raise AssertionError("load succeeded")
assert sys.modules["{MODULE}"] is other
"""
    )


# Loads the module in a forked child with one allocation failing, the Nth
# from the start of the load, for N = 0, 1, 2, ... until the load has gone
# through 40 times in a row; prints each N and the child's exit status: 0
# when the load went through, 10 when it raised MemoryError (or the
# SystemError below), 1 for anything else, or for a module, loaded afresh
# after the failure, that does not write the right lines.
ALLOCATION_FAILURES = f"""
import importlib, importlib.util, os, sys
import _testcapi
# What the load imports, imported first: the failures fall in the module's own steps.
import typing, tessarin.core


class Record:
    rotation, mirror, port, dx = 90, True, None, 1
    x = y = xmin = xmax = ymin = ymax = dy = None

found = importlib.util.find_spec("{MODULE}")
# Some of the interpreter's own calls (type creation among them) can fail
# without setting an exception when an allocation fails; the module reports
# that as the interpreter reports such a return.
NO_EXCEPTION = "error return without exception set"
WANTED = [
    "    u1.rotate(90)",
    "    u1.dcplx_trans *= u1.dcplx_trans.__class__(1, 0, True, 0, 0)",
    "    u1.move((1, 0))",
]


def load_failing_at(n):
    _testcapi.set_nomemory(n, n + 1)
    try:
        module = importlib.util.module_from_spec(found)
        found.loader.exec_module(module)
        outcome = "loaded"
    except MemoryError:
        outcome = "MemoryError"
    except SystemError as error:
        if str(error) != NO_EXCEPTION:
            raise
        outcome = "SystemError"
    finally:
        _testcapi.remove_mem_hooks()
    if outcome != "loaded":
        assert found.name not in sys.modules, outcome
        module = importlib.import_module(found.name)
    lines = module._generate_placement_code("u1", Record())
    assert lines == WANTED, lines
    module.apply()
    return outcome


n = loaded_in_a_row = 0
while loaded_in_a_row < 40:
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if load_failing_at(n) == "loaded" else 10)
        except BaseException as error:
            print(n, repr(error), file=sys.stderr, flush=True)
            os._exit(1)
    status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    loaded_in_a_row = loaded_in_a_row + 1 if status == 0 else 0
    print(n, status, flush=True)
    n += 1
"""


@pytest.mark.skipif(not hasattr(os, "fork"), reason="the children are forked")
def test_load_under_allocation_failure():
    """Every allocation of the load may fail: the load then raises, and the
    next import builds a working module."""
    pytest.importorskip("_testcapi")
    result = run_python(ALLOCATION_FAILURES)
    statuses = dict(map(int, line.split()) for line in result.stdout.splitlines())
    failed = {n: status for n, status in statuses.items() if status not in (0, 10)}
    if sys.version_info[:2] == (3, 13):
        # 3.13's own type creation can corrupt the new type's dict when an
        # allocation inside it fails, and the process then crashes in the
        # interpreter (in its dict resize or its collector), not in the
        # module: a child killed by a signal is that.
        failed = {n: status for n, status in failed.items() if status >= 0}
    assert not failed, result.stderr
    # Most failures reach the load; the sweep ends only after the load's last.
    assert list(statuses.values()).count(10) > 100, statuses


def test_missing_type_checking_fails_the_load():
    run_python(
        f"""
        import typing
        del typing.TYPE_CHECKING
        try:
            import {MODULE}
        except ImportError as error:
            assert str(error) == "cannot import name TYPE_CHECKING", error
        else:
            raise AssertionError("import succeeded")
        """
    )


@pytest.mark.parametrize("taken", [False, True], ids=["free", "taken"])
def test_load_under_another_name_registers_the_module_name(taken):
    run_python(
        f"""
        import importlib.util, sys, types
        path = importlib.util.find_spec("{MODULE}").origin
        other = types.ModuleType("other")
        if {taken}:
            sys.modules["{MODULE}"] = other
        spec = importlib.util.spec_from_file_location("elsewhere.from_yaml_gen_patch", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        assert module.__name__ == "elsewhere.from_yaml_gen_patch"
        # The key is the module's only when it was free.
        assert sys.modules["{MODULE}"] is (other if {taken} else module)
        """
    )


# Spec attributes besides `name` (a property that raises where the value is an
# exception), and what the create step makes of them: the module dict's
# entries, where ABSENT means no entry, or the exception the step fails with.
ABSENT = "absent"
SPECS = [
    (
        dict(loader="L", origin="O", parent="P", submodule_search_locations=["here"]),
        dict(__loader__="L", __file__="O", __package__="P", __path__=["here"]),
    ),
    (
        dict(loader=None, origin=None, parent=None, submodule_search_locations=None),
        dict(__loader__=None, __file__=None, __package__=None, __path__=ABSENT),
    ),
    # A false search-location list is still not None: it becomes __path__.
    (dict(submodule_search_locations=[]), dict(__path__=[], __file__=ABSENT)),
    # A missing attribute leaves the new module's own default, or no entry.
    (dict(loader="L"), dict(__loader__="L", __package__=None, __file__=ABSENT, __path__=ABSENT)),
    (dict(loader="L", origin=AttributeError("origin")), dict(__loader__="L", __file__=ABSENT)),
    (dict(loader="L", origin=LookupError("origin")), LookupError("origin")),
    (dict(parent=RuntimeError("parent")), RuntimeError("parent")),
]


def test_create_step_copies_spec_attributes():
    run_python(
        f"""
        import ctypes, importlib.util
        # The module's own create step on any spec object: the definition that
        # the exported entry gives, made into a module as the interpreter does.
        library = ctypes.PyDLL(importlib.util.find_spec("{MODULE}").origin)
        library.PyInit_from_yaml_gen_patch.restype = ctypes.c_void_p
        from_def = ctypes.pythonapi.PyModule_FromDefAndSpec2
        from_def.restype = ctypes.py_object
        from_def.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        API_VERSION = 1013

        def create(attributes):
            def attribute(value):
                if isinstance(value, BaseException):
                    def fail(self):
                        raise value
                    return property(fail)
                return value
            spec = type("Spec", (), {{k: attribute(v) for k, v in attributes.items()}})()
            spec.name = "{MODULE}"
            return from_def(library.PyInit_from_yaml_gen_patch(), spec, API_VERSION)

        for attributes, expected in {SPECS!r}:
            if isinstance(expected, BaseException):
                try:
                    create(attributes)
                except type(expected) as error:
                    assert error.args == expected.args, error
                else:
                    raise AssertionError(f"{{attributes}}: created")
                continue
            made = vars(create(attributes))
            assert made["__name__"] == "{MODULE}"
            for key, value in expected.items():
                if value == {ABSENT!r}:
                    assert key not in made, (attributes, key)
                else:
                    assert made[key] == value, (attributes, key, made.get(key))
        """
    )


# The interpreter's own module for subinterpreters: up to 3.12 it is
# _xxsubinterpreters, whose run_string raises RunFailedError with the
# subinterpreter's error as its text; 3.13 replaced it with _interpreters,
# whose run_string returns a description of the uncaught error (None when the
# code ran through).  Both make a subinterpreter that shares the main one's
# settings (not isolated), so that the module's own check is what refuses it.
if sys.version_info >= (3, 13):
    RUN_IN_SUBINTERPRETER = """
        import _interpreters as interpreters
        interp = interpreters.create("legacy")
        try:
            error = interpreters.run_string(interp, code)
            assert error is not None, "second interpreter loaded the module"
            print(error.formatted)
        finally:
            interpreters.destroy(interp)
    """
else:
    RUN_IN_SUBINTERPRETER = """
        import _xxsubinterpreters as interpreters
        interp = interpreters.create(isolated=False)
        try:
            interpreters.run_string(interp, code)
        except interpreters.RunFailedError as error:
            print(error)
        else:
            raise AssertionError("second interpreter loaded the module")
        finally:
            interpreters.destroy(interp)
    """


def test_second_interpreter_is_refused():
    before = f"""
        import {MODULE} as m
        code = "import {MODULE}"
    """
    # The module still works in the main interpreter.
    after = """
        record = type("P", (), {"mirror": True, "port": None, "rotation": 0})()
        assert m._generate_mirror_code("u1", record) == [
            "    u1.dcplx_trans *= u1.dcplx_trans.__class__(1, 0, True, 0, 0)"
        ]
    """
    result = run_python(
        "".join(textwrap.dedent(part) for part in (before, RUN_IN_SUBINTERPRETER, after))
    )
    assert "ImportError" in result.stdout
    assert result.stdout.strip().endswith(
        ": Interpreter change detected - "
        "this module can only be loaded into one interpreter per process."
    )


def test_loads_without_warning_on_its_own_version():
    run_python(
        f"""
        import warnings
        warnings.simplefilter("error")
        import {MODULE}
        """
    )


# The version the module was built for, from the ABI tag in its file name
# (from_yaml_gen_patch.cpython-313-x86_64-linux-gnu.so is 3.13's), and the
# running interpreter's Py_Version rewritten before the import: its page is
# read-only, so it is made writable first.  Each case gives the runtime
# version as (major, minor, micro) offsets from the running one.
FAKE_VERSION = """
    import ctypes, importlib.util, mmap, re, sys, warnings
    origin = importlib.util.find_spec("{module}").origin
    built = tuple(map(int, re.search(r"cpython-(3)(\\d+)-", origin).groups()))
    assert built == sys.version_info[:2], (origin, sys.version_info)

    version = ctypes.c_ulong.in_dll(ctypes.pythonapi, "Py_Version")
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mprotect.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    page = ctypes.addressof(version) & ~(mmap.PAGESIZE - 1)
    PROT_READ, PROT_WRITE = 1, 2
    assert libc.mprotect(page, mmap.PAGESIZE, PROT_READ | PROT_WRITE) == 0, ctypes.get_errno()
    fields = [version.value >> 24 & 0xFF, version.value >> 16 & 0xFF, version.value >> 8 & 0xFF]
    fields = [field + offset for field, offset in zip(fields, {offsets})]
    version.value = fields[0] << 24 | fields[1] << 16 | fields[2] << 8 | version.value & 0xFF

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        import {module}
    for warning in caught:
        print(warning.category.__name__, warning.message, sep=": ")
    print("built", *built, "runtime", *fields[:2])
"""


@pytest.mark.parametrize(
    "offsets",
    [(0, 0, 1), (0, 0, 9), (0, 1, 0), (0, -1, 0), (1, 0, 0)],
    ids=["micro-next", "micro-later", "minor-up", "minor-down", "major-up"],
)
def test_version_warning_names_build_and_runtime(offsets):
    result = run_python(FAKE_VERSION.format(module=MODULE, offsets=offsets))
    *warnings, numbers = result.stdout.splitlines()
    _, major, minor, _, runtime_major, runtime_minor = numbers.split()
    if offsets[:2] == (0, 0):
        # Another micro release of the same major.minor: nothing to warn about.
        assert warnings == []
    else:
        assert warnings == [
            f"RuntimeWarning: compile time Python version {major}.{minor} of module "
            f"'{MODULE}' does not match runtime version {runtime_major}.{runtime_minor}"
        ]
        assert (int(runtime_major) - int(major), int(runtime_minor) - int(minor)) == offsets[:2]


def test_module_does_not_import_upstream():
    run_python(
        f"""
        import sys
        import {MODULE}
        assert not any(name.startswith("quillmask") for name in sys.modules)
        """
    )


def test_reload_in_process_changes_nothing(mod):
    before = dict(vars(mod))
    assert importlib.reload(mod) is mod
    assert vars(mod) == before


def test_installed_stub_declares_the_functions(mod):
    # The stub installed beside the module is valid Python and declares the
    # nine functions with their parameters, as the module has them.
    stub = Path(mod.__file__).with_name("from_yaml_gen_patch.pyi")
    tree = ast.parse(stub.read_text(), str(stub))
    declared = {
        node.name: [arg.arg for arg in node.args.args]
        for node in tree.body
        if isinstance(node, ast.FunctionDef)
    }
    assert declared == {
        name: list(inspect.signature(getattr(mod, name)).parameters) for name in FUNCTIONS
    }


def test_cleared_function_stays_safe():
    """The collector may clear a function object that something still holds:
    its repr, __reduce__, every attribute and a call must not crash."""
    result = run_python(
        f"""
        import ctypes, pickle
        import {MODULE} as m
        function = m._generate_move_code
        kind = type(function)
        # tp_name and tp_clear of the type: words 3 and 24 of a type object
        # (after the three words of its head), on each version built for.
        word = ctypes.sizeof(ctypes.c_void_p)
        name = ctypes.c_char_p.from_address(id(kind) + 3 * word).value
        assert name == b"tessarin.core.from_yaml_gen_patch.compiled_function", name
        clear = ctypes.PYFUNCTYPE(ctypes.c_int, ctypes.py_object)(
            ctypes.c_void_p.from_address(id(kind) + 24 * word).value
        )
        assert clear(function) == 0
        print(repr(function))
        assert function.__reduce__() == "_generate_move_code"
        for attribute in dir(function):
            try:
                getattr(function, attribute)
            except AttributeError:
                pass
        assert function.__name__ == function.__qualname__ == "_generate_move_code"
        assert function.__code__.co_name.endswith("._generate_move_code")
        record = type("R", (), dict.fromkeys("port x y xmin xmax ymin ymax dx dy".split()))()
        assert function("u1", record) == []
        """
    )
    assert "_generate_move_code" in result.stdout


# A typed use of each function: the type mypy gives each call's result must be
# the one the module's functions return.
TYPED_USE = f"""
from typing import assert_type

import {MODULE} as m
from quillmask.schematic import Placement

p = Placement()
assert_type(m._format_value(1), str)
assert_type(m._get_anchor_point_code("u1", "o1"), str)
assert_type(m._get_anchor_value_code("u1", "o1", "x"), str)
assert_type(m._generate_position_code(1.5, "x"), str)
assert_type(m._generate_position_code("b1,o1", "y"), str)
assert_type(m._generate_rotation_code("u1", p), list[str])
assert_type(m._generate_mirror_code("u1", p), list[str])
assert_type(m._generate_move_code("u1", p), list[str])
assert_type(m._generate_placement_code("u1", p), list[str])
assert_type(m.apply(), None)
"""
# A plausible slip in a stub: each return type traded for another.
SWAPPED_RETURNS = {"str": "list[str]", "list[str]": "str", "None": "str"}


def mypy_error_lines(tmp_path: Path, stubs: Path | None) -> set[int]:
    """Lines of the typed use that mypy reports, with `stubs` searched first."""
    use = tmp_path / "use.py"
    use.write_text(TYPED_USE)
    search = [str(stubs)] if stubs is not None else []
    env = dict(os.environ, MYPYPATH=os.pathsep.join([*search, str(UPSTREAM_DIR)]))
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--no-error-summary", "--cache-dir", "cache", use.name],
        cwd=tmp_path,
        env=env,
        capture_output=True,
        text=True,
        timeout=300,
    )
    reported = re.findall(r"^use\.py:(\d+): error:", result.stdout, re.MULTILINE)
    assert result.returncode == (1 if reported else 0), result.stdout + result.stderr
    return {int(line) for line in reported}


def test_installed_stub_types_the_results(mod, tmp_path):
    assert mypy_error_lines(tmp_path, None) == set()

    # The check has teeth: with the return types traded, every use fails.
    stub = Path(mod.__file__).with_name("from_yaml_gen_patch.pyi").read_text()
    swapped = re.sub(r"-> (.+):", lambda m: f"-> {SWAPPED_RETURNS[m[1]]}:", stub)
    # Searched first only as regular packages: mypy prefers the installed
    # typed package to a namespace package of the same name.
    stubs = tmp_path / "stubs"
    package = stubs / "tessarin" / "core"
    package.mkdir(parents=True)
    for init in (package.parent / "__init__.pyi", package / "__init__.pyi"):
        init.write_text("")
    (package / "from_yaml_gen_patch.pyi").write_text(swapped)
    uses = {n for n, line in enumerate(TYPED_USE.splitlines(), 1) if "assert_type(m." in line}
    assert len(uses) == 10 and mypy_error_lines(tmp_path, stubs) == uses
