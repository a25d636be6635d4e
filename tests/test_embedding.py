"""Applications that embed the interpreter: one that finalises and initialises
it again in one process gets a working module in every lifetime, and one
that runs Python on a stack of its own (a fiber) gets ordinary calls done."""

from __future__ import annotations

import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest

from conftest import UPSTREAM_DIR

ROUNDS = 3

# Each round initialises the interpreter, imports the module, generates lines,
# applies the patch to the stand-in upstream generator and finalises.
PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>

static const char *script =
    "import sys\n"
    "import tessarin.core.from_yaml_gen_patch as m\n"
    "import quillmask.read.from_yaml_gen as up\n"
    "class Record:\n"
    "    rotation, mirror, port, dx = 90, True, None, 1\n"
    "    x = y = xmin = xmax = ymin = ymax = dy = None\n"
    "lines = m._generate_placement_code('u1', Record())\n"
    "m.apply()\n"
    "assert up._generate_placement_code is m._generate_placement_code\n"
    "print('round', ROUND, lines, flush=True)\n";

int main(void) {
    for (int round = 1; round <= %(rounds)d; ++round) {
        Py_Initialize();
        PyObject *main_module = PyImport_AddModule("__main__");
        PyObject *number = PyLong_FromLong(round);
        if (main_module == NULL || number == NULL ||
            PyObject_SetAttrString(main_module, "ROUND", number) < 0) {
            PyErr_Print();
            return 2;
        }
        Py_DECREF(number);
        int failed = PyRun_SimpleString(script);
        if (Py_FinalizeEx() < 0 || failed) {
            fprintf(stderr, "round %%d failed\n", round);
            return 1;
        }
    }
    return 0;
}
"""


def embed_flags() -> tuple[list[str], list[str]]:
    """The compile and link flags of this interpreter for embedding it."""
    config = Path(sys.base_prefix) / "bin" / f"python{sysconfig.get_python_version()}-config"
    if not config.exists():
        pytest.skip(f"{config} is missing: this interpreter has no embedding flags")

    def flags(*args: str) -> list[str]:
        return subprocess.run(
            [str(config), *args], capture_output=True, text=True, check=True
        ).stdout.split()

    ldflags = flags("--ldflags", "--embed")
    # The library directory also at run time, where the library is shared.
    libdirs = [flag[2:] for flag in ldflags if flag.startswith("-L")]
    return flags("--cflags"), ldflags + [f"-Wl,-rpath,{d}" for d in libdirs]


def build(tmp_path_factory, name: str, source: str) -> Path:
    """The embedding program of C `source`, compiled and linked against this
    interpreter."""
    compiler = shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the embedding program")
    cflags, ldflags = embed_flags()
    work = tmp_path_factory.mktemp(name)
    (work / f"{name}.c").write_text(source)
    binary = work / name
    subprocess.run(
        [compiler, *cflags, str(work / f"{name}.c"), "-o", str(binary), *ldflags],
        check=True,
        capture_output=True,
        text=True,
    )
    return binary


def run(binary: Path) -> subprocess.CompletedProcess[str]:
    """Runs an embedding program with this venv's packages and the stand-in."""
    paths = [p for p in sys.path if p.endswith("site-packages")] + [str(UPSTREAM_DIR)]
    env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=os.pathsep.join(paths))
    return subprocess.run([str(binary)], capture_output=True, text=True, env=env, timeout=120)


@pytest.fixture(scope="module")
def program(tmp_path_factory) -> Path:
    return build(tmp_path_factory, "lifetimes", PROGRAM % {"rounds": ROUNDS})


def test_every_lifetime_gets_a_working_module(program):
    result = run(program)
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [
        "    u1.rotate(90)",
        "    u1.dcplx_trans *= u1.dcplx_trans.__class__(1, 0, True, 0, 0)",
        "    u1.move((1, 0))",
    ]
    assert result.stdout.splitlines() == [f"round {n} {lines}" for n in range(1, ROUNDS + 1)]


# The module's first call on the thread, then a second one, both run on a
# stack of 1 MiB that the program allocated itself (makecontext), far from the
# thread's own stack: the stack guard knows only the thread's own stack and
# must not take the fiber's for an exhausted one.
FIBER = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdio.h>
#include <stdlib.h>
#include <ucontext.h>

static ucontext_t thread_context, fiber_context;
static int failed = 1;

static void on_fiber(void) {
    failed = PyRun_SimpleString(
        "import tessarin.core.from_yaml_gen_patch as m\n"
        "class Record:\n"
        "    rotation, mirror, port = 90, False, 'o1'\n"
        "    x = y = xmin = xmax = ymin = ymax = dx = dy = None\n"
        "for _ in range(2):\n"
        "    print(m._generate_placement_code('u1', Record()))\n");
}

int main(void) {
    enum { kFiberStack = 1 << 20 };
    void *stack = malloc(kFiberStack);
    Py_Initialize();
    if (stack == NULL || getcontext(&fiber_context) != 0) {
        return 2;
    }
    fiber_context.uc_stack.ss_sp = stack;
    fiber_context.uc_stack.ss_size = kFiberStack;
    fiber_context.uc_link = &thread_context;
    makecontext(&fiber_context, on_fiber, 0);
    if (swapcontext(&thread_context, &fiber_context) != 0) {
        return 2;
    }
    if (Py_FinalizeEx() < 0 || failed) {
        fprintf(stderr, "the calls on the fiber failed\n");
        return 1;
    }
    free(stack);
    return 0;
}
"""


def test_calls_on_a_stack_of_its_own(tmp_path_factory):
    result = run(build(tmp_path_factory, "fiber", FIBER))
    assert result.returncode == 0, result.stdout + result.stderr
    lines = [
        "    u1.rotate(90, center=u1.ports['o1'].center)",
        "    u1.move((-u1.ports['o1'].center[0], -u1.ports['o1'].center[1]))",
    ]
    assert result.stdout.splitlines() == [str(lines)] * 2
