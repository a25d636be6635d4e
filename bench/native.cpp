// Native driver of the benchmark, the module `bench_native`.
//
// `drive` calls one function over a workload from a C++ loop, so the loop costs
// the same for every contender and no interpreter loop is timed with them.
// `counted_drive` does the same between callgrind client requests, so an
// instruction count covers the calls and nothing else.  The limit and the
// floor are in bench/limit.cpp.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#else
#define BENCH_HAVE_CALLGRIND 0
#endif

namespace {

bool count_ok(const char *name, Py_ssize_t nargs, Py_ssize_t want) {
    if (nargs == want) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly %zd positional argument%s (%zd given)",
                 name, want, want == 1 ? "" : "s", nargs);
    return false;
}

// Calls `fn` once for each argument tuple of `calls`, `reps` times over.
// Kept out of line so that profiles show it as the one root of the calls.
[[gnu::noinline]] int run_calls(PyObject *fn, PyObject *calls, Py_ssize_t reps) {
    Py_ssize_t count = PyTuple_GET_SIZE(calls);
    for (Py_ssize_t r = 0; r < reps; ++r) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject *call = PyTuple_GET_ITEM(calls, i);
            PyObject *result = PyObject_Vectorcall(fn, &PyTuple_GET_ITEM(call, 0),
                                                   PyTuple_GET_SIZE(call), nullptr);
            if (result == nullptr) {
                return -1;
            }
            Py_DECREF(result);
        }
    }
    return 0;
}

// Checks the arguments shared by drive and counted_drive.
bool drive_args(PyObject *const *args, Py_ssize_t &reps) {
    if (!PyCallable_Check(args[0])) {
        PyErr_SetString(PyExc_TypeError, "drive: fn must be callable");
        return false;
    }
    if (!PyTuple_CheckExact(args[1])) {
        PyErr_SetString(PyExc_TypeError, "drive: calls must be a tuple of tuples");
        return false;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args[1]); ++i) {
        if (!PyTuple_CheckExact(PyTuple_GET_ITEM(args[1], i))) {
            PyErr_SetString(PyExc_TypeError, "drive: calls must be a tuple of tuples");
            return false;
        }
    }
    reps = PyLong_AsSsize_t(args[2]);
    if (reps < 0) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ValueError, "drive: reps must not be negative");
        }
        return false;
    }
    return true;
}

// drive(fn, calls, reps) -> nanoseconds taken by the calls.
PyObject *drive(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    Py_ssize_t reps = 0;
    if (!count_ok("drive", nargs, 3) || !drive_args(args, reps)) {
        return nullptr;
    }
    auto start = std::chrono::steady_clock::now();
    int rc = run_calls(args[0], args[1], reps);
    auto stop = std::chrono::steady_clock::now();
    if (rc < 0) {
        return nullptr;
    }
    return PyLong_FromLongLong(
        std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
}

// counted_drive(fn, calls, reps, label): the calls of drive, with callgrind's
// counters zeroed before them and dumped under `label` after them.
PyObject *counted_drive(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    Py_ssize_t reps = 0;
    if (!count_ok("counted_drive", nargs, 4) || !drive_args(args, reps)) {
        return nullptr;
    }
    const char *label = PyUnicode_AsUTF8(args[3]);
    if (label == nullptr) {
        return nullptr;
    }
#if BENCH_HAVE_CALLGRIND
    CALLGRIND_ZERO_STATS;
    int rc = run_calls(args[0], args[1], reps);
    CALLGRIND_DUMP_STATS_AT(label);
#else
    int rc = run_calls(args[0], args[1], reps);
#endif
    if (rc < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

// Switches callgrind's instrumentation on (a no-op outside valgrind).
PyObject *start_instrumentation(PyObject *, PyObject *) {
#if BENCH_HAVE_CALLGRIND
    CALLGRIND_START_INSTRUMENTATION;
#endif
    Py_RETURN_NONE;
}

// Whether the process runs under valgrind.
PyObject *under_valgrind(PyObject *, PyObject *) {
#if BENCH_HAVE_CALLGRIND
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
#else
    Py_RETURN_FALSE;
#endif
}

template <auto F> PyCFunction fast() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef methods[] = {
    {"drive", fast<drive>(), METH_FASTCALL, "drive(fn, calls, reps) -> nanoseconds"},
    {"counted_drive", fast<counted_drive>(), METH_FASTCALL,
     "counted_drive(fn, calls, reps, label): the calls, counted by callgrind"},
    {"start_instrumentation", start_instrumentation, METH_NOARGS, nullptr},
    {"under_valgrind", under_valgrind, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "bench_native",
    "Benchmark driver: calls from a C++ loop, timed or counted by callgrind.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_bench_native() {
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr) {
        return nullptr;
    }
    if (PyModule_AddIntConstant(module, "HAVE_CALLGRIND", BENCH_HAVE_CALLGRIND) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
