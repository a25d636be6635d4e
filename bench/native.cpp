// Native side of the benchmark, the module `bench_native`.
//
// `drive` calls one function over a workload from a C++ loop, so the loop costs
// the same for every contender and no interpreter loop is timed with them.
// `counted_drive` does the same between callgrind client requests, so an
// instruction count covers the calls and nothing else.
//
// The other functions are the floor: under the names of the compiled module's
// functions, they do the work that one call cannot avoid -- the same attribute
// reads, truth and identity tests, comparisons with 0, module-global lookups of
// siblings, imports of the upstream helpers and calls of them, in the same
// order -- but build no text: no formatting, no joining, no str conversion.
// The generators return lists of as many None items as the real ones return
// lines, so list creation and extension are still paid.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstddef>
#include <initializer_list>
#include <utility>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define BENCH_HAVE_CALLGRIND 1
#else
#define BENCH_HAVE_CALLGRIND 0
#endif

namespace {

// Owning reference: releases its object when it goes out of scope.
class Ref {
  public:
    Ref() noexcept = default;
    explicit Ref(PyObject *obj) noexcept : obj_(obj) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    Ref(Ref &&other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
    Ref &operator=(Ref &&other) noexcept {
        Py_XDECREF(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
        return *this;
    }
    ~Ref() { Py_XDECREF(obj_); }

    [[nodiscard]] PyObject *get() const noexcept { return obj_; }
    [[nodiscard]] PyObject *release() noexcept { return std::exchange(obj_, nullptr); }
    explicit operator bool() const noexcept { return obj_ != nullptr; }

  private:
    PyObject *obj_ = nullptr;
};

// Interned names and constants, made when the module loads and kept for the
// life of the process.
struct Constants {
    PyObject *rotation, *mirror, *port, *x, *y, *xmin, *xmax, *ymin, *ymax, *dx, *dy;
    PyObject *format_value, *get_anchor_point_code, *get_anchor_value_code;
    PyObject *generate_position_code, *generate_rotation_code, *generate_mirror_code;
    PyObject *generate_move_code;
    PyObject *upstream; // "quillmask.read.from_yaml_gen"
    PyObject *zero;
    PyObject *globals; // this module's dict
    PyObject *builtins;
};
Constants k;

bool count_ok(const char *name, Py_ssize_t nargs, Py_ssize_t want) {
    if (nargs == want) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "%.200s() takes exactly %zd positional argument%s (%zd given)",
                 name, want, want == 1 ? "" : "s", nargs);
    return false;
}

bool exact_str(const char *param, PyObject *value) {
    if (PyUnicode_CheckExact(value)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected str, got %.200s)",
                 param, Py_TYPE(value)->tp_name);
    return false;
}

// The object bound to `name` in this module's globals, else in the builtins.
Ref global(PyObject *name) {
    PyObject *found = PyDict_GetItemWithError(k.globals, name);
    if (found != nullptr) {
        return Ref(Py_NewRef(found));
    }
    PyErr_Clear();
    PyObject *builtin = nullptr;
    if (_PyObject_LookupAttr(k.builtins, name, &builtin) < 0) {
        return Ref();
    }
    if (builtin == nullptr) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return Ref(builtin);
}

// Truth value of a fresh read of `attr`: 1, 0, or -1 with an exception set.
int attr_truth(PyObject *obj, PyObject *attr) {
    Ref value(PyObject_GetAttr(obj, attr));
    return value ? PyObject_IsTrue(value.get()) : -1;
}

// Whether a fresh read of `attr` is not None: 1, 0, or -1 with an exception set.
int attr_present(PyObject *obj, PyObject *attr) {
    Ref value(PyObject_GetAttr(obj, attr));
    return value ? value.get() != Py_None : -1;
}

// Whether `value == 0` holds: exact ints and floats without a comparison call.
int equals_zero(PyObject *value) {
    if (PyLong_CheckExact(value) || PyFloat_CheckExact(value)) {
        int truth = PyObject_IsTrue(value);
        return truth < 0 ? -1 : !truth;
    }
    Ref result(PyObject_RichCompare(value, k.zero, Py_EQ));
    return result ? PyObject_IsTrue(result.get()) : -1;
}

// Looks up sibling `name`, then reads `attr` of `obj` (when given), then calls
// the sibling with `lead` arguments followed by that value and `tail`.
Ref call_sibling(PyObject *name, PyObject *lead, PyObject *obj, PyObject *attr,
                 PyObject *tail = nullptr) {
    Ref fn = global(name);
    if (!fn) {
        return Ref();
    }
    Ref value(PyObject_GetAttr(obj, attr));
    if (!value) {
        return Ref();
    }
    PyObject *args[3];
    std::size_t n = 0;
    if (lead != nullptr) {
        args[n++] = lead;
    }
    args[n++] = value.get();
    if (tail != nullptr) {
        args[n++] = tail;
    }
    return Ref(PyObject_Vectorcall(fn.get(), args, n, nullptr));
}

// A new list of `count` None items.
PyObject *nones(Py_ssize_t count) {
    PyObject *list = PyList_New(count);
    if (list != nullptr) {
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyList_SET_ITEM(list, i, Py_NewRef(Py_None));
        }
    }
    return list;
}

// The upstream helper `name`, fetched from the loaded upstream module, called
// with `args`; its result must be exactly a str or None.
PyObject *upstream_call(PyObject *name, PyObject *const *args, std::size_t nargs) {
    Ref fn;
    {
        Ref module(PyImport_GetModule(k.upstream));
        if (!module) {
            if (!PyErr_Occurred()) {
                PyErr_Format(PyExc_ImportError, "cannot import name %R", name);
            }
            return nullptr;
        }
        fn = Ref(PyObject_GetAttr(module.get(), name));
        if (!fn) {
            return nullptr;
        }
    }
    PyObject *result = PyObject_Vectorcall(fn.get(), args, nargs, nullptr);
    if (result != nullptr && result != Py_None && !PyUnicode_CheckExact(result)) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(result)->tp_name);
        Py_DECREF(result);
        return nullptr;
    }
    return result;
}

PyObject *floor_format_value(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_format_value", nargs, 1)) {
        return nullptr;
    }
    return upstream_call(k.format_value, args, 1);
}

PyObject *floor_get_anchor_point_code(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_get_anchor_point_code", nargs, 2) || !exact_str("inst_name", args[0]) ||
        !exact_str("anchor", args[1])) {
        return nullptr;
    }
    return upstream_call(k.get_anchor_point_code, args, 2);
}

PyObject *floor_get_anchor_value_code(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_get_anchor_value_code", nargs, 3) || !exact_str("inst_name", args[0]) ||
        !exact_str("anchor", args[1]) || !exact_str("coord", args[2])) {
        return nullptr;
    }
    return upstream_call(k.get_anchor_value_code, args, 3);
}

PyObject *floor_generate_position_code(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_generate_position_code", nargs, 2) || !exact_str("coord", args[1])) {
        return nullptr;
    }
    return upstream_call(k.generate_position_code, args, 2);
}

PyObject *floor_rotation(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_generate_rotation_code", nargs, 2) || !exact_str("inst_name", args[0])) {
        return nullptr;
    }
    PyObject *inst = args[0];
    PyObject *placement = args[1];
    int rotated = attr_truth(placement, k.rotation);
    if (rotated <= 0) {
        return rotated < 0 ? nullptr : PyList_New(0);
    }
    {
        Ref rotation(PyObject_GetAttr(placement, k.rotation));
        int zero = rotation ? equals_zero(rotation.get()) : -1;
        if (zero != 0) {
            return zero < 0 ? nullptr : PyList_New(0);
        }
    }
    int has_port = attr_truth(placement, k.port);
    if (has_port < 0) {
        return nullptr;
    }
    if (has_port) {
        Ref center = call_sibling(k.get_anchor_point_code, inst, placement, k.port);
        if (!center) {
            return nullptr;
        }
    }
    // The third read of `rotation`, whose value the line would carry.
    Ref rotation(PyObject_GetAttr(placement, k.rotation));
    return rotation ? nones(1) : nullptr;
}

PyObject *floor_mirror(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_generate_mirror_code", nargs, 2) || !exact_str("inst_name", args[0])) {
        return nullptr;
    }
    PyObject *inst = args[0];
    PyObject *placement = args[1];
    int mirrored = attr_truth(placement, k.mirror);
    if (mirrored <= 0) {
        return mirrored < 0 ? nullptr : PyList_New(0);
    }
    bool is_true;
    {
        Ref mirror(PyObject_GetAttr(placement, k.mirror));
        if (!mirror) {
            return nullptr;
        }
        is_true = mirror.get() == Py_True;
    }
    if (is_true) {
        int has_port = attr_truth(placement, k.port);
        if (has_port < 0) {
            return nullptr;
        }
        if (has_port) {
            Ref ax = call_sibling(k.get_anchor_value_code, inst, placement, k.port, k.x);
            if (!ax) {
                return nullptr;
            }
            return nones(1);
        }
        // Mirrored in the instance's own frame: two lines when rotated.
        int rotated = attr_truth(placement, k.rotation);
        if (rotated <= 0) {
            return rotated < 0 ? nullptr : nones(1);
        }
        {
            Ref rotation(PyObject_GetAttr(placement, k.rotation));
            int zero = rotation ? equals_zero(rotation.get()) : -1;
            if (zero != 0) {
                return zero < 0 ? nullptr : nones(1);
            }
        }
        Ref rotation(PyObject_GetAttr(placement, k.rotation));
        return rotation ? nones(2) : nullptr;
    }
    bool is_str;
    {
        Ref mirror(PyObject_GetAttr(placement, k.mirror));
        if (!mirror) {
            return nullptr;
        }
        is_str = PyUnicode_Check(mirror.get());
    }
    if (is_str) {
        Ref port_text = call_sibling(k.format_value, nullptr, placement, k.mirror);
        if (!port_text) {
            return nullptr;
        }
    }
    return nones(1);
}

// One axis of the move: the first of `attrs` that is not None gives the
// position term; the edge-alignment ones (all but the first) add two lines.
// Returns -1 with an exception set, else whether a term was added.
int floor_axis(PyObject *placement, PyObject *const (&attrs)[3], PyObject *letter,
               Py_ssize_t &lines) {
    for (int i = 0; i < 3; ++i) {
        int present = attr_present(placement, attrs[i]);
        if (present < 0) {
            return -1;
        }
        if (present) {
            Ref text = call_sibling(k.generate_position_code, nullptr, placement, attrs[i], letter);
            if (!text) {
                return -1;
            }
            if (i > 0) {
                lines += 2;
            }
            return 1;
        }
    }
    return 0;
}

// The shift term of one axis: `attr` read for the test and again for its
// value (whose str conversion is left out). Returns -1, 0 or 1 as floor_axis.
int floor_shift(PyObject *placement, PyObject *attr) {
    int present = attr_present(placement, attr);
    if (present <= 0) {
        return present;
    }
    Ref value(PyObject_GetAttr(placement, attr));
    return value ? 1 : -1;
}

PyObject *floor_move(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_generate_move_code", nargs, 2) || !exact_str("inst_name", args[0])) {
        return nullptr;
    }
    PyObject *inst = args[0];
    PyObject *placement = args[1];
    Py_ssize_t lines = 0;
    bool terms = false;
    int has_port = attr_truth(placement, k.port);
    if (has_port < 0) {
        return nullptr;
    }
    if (has_port) {
        Ref anchor = call_sibling(k.get_anchor_point_code, inst, placement, k.port);
        if (!anchor) {
            return nullptr;
        }
        terms = true;
    }
    PyObject *const x_attrs[3] = {k.x, k.xmin, k.xmax};
    PyObject *const y_attrs[3] = {k.y, k.ymin, k.ymax};
    int x_term = floor_axis(placement, x_attrs, k.x, lines);
    if (x_term < 0) {
        return nullptr;
    }
    int y_term = floor_axis(placement, y_attrs, k.y, lines);
    if (y_term < 0) {
        return nullptr;
    }
    int dx = floor_shift(placement, k.dx);
    if (dx < 0) {
        return nullptr;
    }
    int dy = floor_shift(placement, k.dy);
    if (dy < 0) {
        return nullptr;
    }
    if (terms || x_term || y_term || dx || dy) {
        ++lines;
    }
    return nones(lines);
}

PyObject *floor_placement(PyObject *, PyObject *const *args, Py_ssize_t nargs) {
    if (!count_ok("_generate_placement_code", nargs, 2) || !exact_str("inst_name", args[0])) {
        return nullptr;
    }
    Ref lines(PyList_New(0));
    if (!lines) {
        return nullptr;
    }
    for (PyObject *name :
         {k.generate_rotation_code, k.generate_mirror_code, k.generate_move_code}) {
        Ref fn = global(name);
        if (!fn) {
            return nullptr;
        }
        Ref part(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
        if (!part || PyList_SetSlice(lines.get(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, part.get()) < 0) {
            return nullptr;
        }
    }
    return lines.release();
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
    {"_format_value", fast<floor_format_value>(), METH_FASTCALL, nullptr},
    {"_get_anchor_point_code", fast<floor_get_anchor_point_code>(), METH_FASTCALL, nullptr},
    {"_get_anchor_value_code", fast<floor_get_anchor_value_code>(), METH_FASTCALL, nullptr},
    {"_generate_position_code", fast<floor_generate_position_code>(), METH_FASTCALL, nullptr},
    {"_generate_rotation_code", fast<floor_rotation>(), METH_FASTCALL, nullptr},
    {"_generate_mirror_code", fast<floor_mirror>(), METH_FASTCALL, nullptr},
    {"_generate_move_code", fast<floor_move>(), METH_FASTCALL, nullptr},
    {"_generate_placement_code", fast<floor_placement>(), METH_FASTCALL, nullptr},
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
    "Benchmark driver and floor of the placement code generators.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_bench_native() {
    const std::pair<PyObject **, const char *> names[] = {
        {&k.rotation, "rotation"},
        {&k.mirror, "mirror"},
        {&k.port, "port"},
        {&k.x, "x"},
        {&k.y, "y"},
        {&k.xmin, "xmin"},
        {&k.xmax, "xmax"},
        {&k.ymin, "ymin"},
        {&k.ymax, "ymax"},
        {&k.dx, "dx"},
        {&k.dy, "dy"},
        {&k.format_value, "_format_value"},
        {&k.get_anchor_point_code, "_get_anchor_point_code"},
        {&k.get_anchor_value_code, "_get_anchor_value_code"},
        {&k.generate_position_code, "_generate_position_code"},
        {&k.generate_rotation_code, "_generate_rotation_code"},
        {&k.generate_mirror_code, "_generate_mirror_code"},
        {&k.generate_move_code, "_generate_move_code"},
        {&k.upstream, "quillmask.read.from_yaml_gen"},
    };
    for (auto [slot, text] : names) {
        *slot = PyUnicode_InternFromString(text);
        if (*slot == nullptr) {
            return nullptr;
        }
    }
    k.zero = PyLong_FromLong(0);
    k.builtins = PyImport_ImportModule("builtins");
    if (k.zero == nullptr || k.builtins == nullptr) {
        return nullptr;
    }
    PyObject *module = PyModule_Create(&module_def);
    if (module == nullptr) {
        return nullptr;
    }
    k.globals = Py_NewRef(PyModule_GetDict(module));
    if (PyModule_AddIntConstant(module, "HAVE_CALLGRIND", BENCH_HAVE_CALLGRIND) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
