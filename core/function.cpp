// Function object type of the module. Each object wraps a static FunctionDef:
// the vectorcall entry binds positional and keyword arguments, tests the
// exact-str parameters, runs the body and adds a traceback entry when the
// body fails. The attributes, made from the record when the module loads,
// make the objects look like Python functions to signature introspection.
#include "function.hpp"

#include "compat.hpp"
#include "functions.hpp"
#include "lines.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "stack.hpp"
#include "state.hpp"
#include "text.hpp"

#include <frameobject.h>

#include <array>
#include <cstddef>
#include <span>

namespace fygp {
namespace {

struct FunctionObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDef *def;
    PyObject *name;
    PyObject *qualname;
    PyObject *module;
    PyObject *doc;
    PyObject *code;
    PyObject *globals;
    PyObject *annotations;
    PyObject *dict;
    PyObject *weakreflist;
};

FunctionObject *as_function(PyObject *obj) { return reinterpret_cast<FunctionObject *>(obj); }

// The record of `callable` when it is one of the module's function objects.
const FunctionDef *own_def(PyObject *callable) noexcept {
    return Py_Is(reinterpret_cast<PyObject *>(Py_TYPE(callable)), state.function_type)
               ? as_function(callable)->def
               : nullptr;
}

// What the load made of the record `def`: its place in the process state.
// Every record is in module_functions, so the search always ends on it.
LoadedFunction &loaded(const FunctionDef &def) noexcept {
    static_assert(module_functions.size() == kFunctions);
    std::size_t index = 0;
    while (module_functions[index] != &def) {
        ++index;
    }
    return state.functions[index];
}

void count_error(const FunctionDef &def, Py_ssize_t given) {
    if (def.nparams == 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly 1 positional argument (%zd given)",
                     def.name, given);
    } else {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly %d positional arguments (%zd given)",
                     def.name, def.nparams, given);
    }
}

bool same_name(PyObject *keyword, PyObject *param) {
    return keyword == param || (PyUnicode_GET_LENGTH(keyword) == PyUnicode_GET_LENGTH(param) &&
                                PyUnicode_Compare(keyword, param) == 0);
}

using Bound = std::array<PyObject *, kMaxParams>;

// Binds positional arguments and at least one keyword into `bound`.
int bind_keywords(const FunctionDef &def, PyObject *const *args, Py_ssize_t nargs,
                  PyObject *kwnames, Bound &bound) {
    const int nparams = def.nparams;
    if (nargs > nparams) {
        count_error(def, nargs);
        return -1;
    }
    for (int i = 0; i < nparams; ++i) {
        bound[i] = i < nargs ? args[i] : nullptr;
    }
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject *keyword = PyTuple_GET_ITEM(kwnames, k);
        int index = 0;
        while (index < nparams && keyword != loaded(def).param_names[index]) {
            ++index;
        }
        if (index == nparams) {
            index = 0;
            while (index < nparams && !same_name(keyword, loaded(def).param_names[index])) {
                ++index;
            }
        }
        if (index == nparams) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", def.name,
                         keyword);
            return -1;
        }
        // A parameter given by position, or by a repeated keyword, is given twice.
        if (bound[index] != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'",
                         def.name, keyword);
            return -1;
        }
        bound[index] = args[nargs + k];
    }
    for (int i = static_cast<int>(nargs); i < nparams; ++i) {
        if (bound[i] == nullptr) {
            count_error(def, i);
            return -1;
        }
    }
    return 0;
}

// Attaches the note about str subclasses to the TypeError in flight; a
// failure to attach it is discarded.
void add_subclass_note() {
    PyObject *exc = compat::take_exception();
    const Ref done =
        Ref::steal(PyObject_CallMethodOneArg(exc, names::add_note, names::subclass_note));
    if (!done) {
        PyErr_Clear();
    }
    compat::restore_exception(exc);
}

int check_exact_str(const FunctionDef &def, PyObject *const *args) {
    for (int i = 0; i < def.nparams; ++i) {
        if (!def.params[i].exact_str || Py_IS_TYPE(args[i], &PyUnicode_Type)) {
            continue;
        }
        PyErr_Format(PyExc_TypeError,
                     "Argument '%.200s' has incorrect type (expected str, got %.200s)",
                     def.params[i].name, Py_TYPE(args[i])->tp_name);
        if (PyUnicode_Check(args[i])) {
            add_subclass_note();
        }
        return -1;
    }
    return 0;
}

// Whether a body runs under the recursion guard.
enum class Guard : bool { off, on };

// Runs the body, under the recursion guard when `guard` is on: module
// functions rebound to call each other in a cycle recurse in C, with no Python
// frame to stop them, and the guard ends such a cycle in RecursionError when
// the interpreter's count of levels runs out or when the thread's stack is
// about to, whichever comes first. A failure gets a traceback entry for the
// function.
Ref run(const FunctionDef &def, PyObject *const *args, Guard guard) {
    if (guard == Guard::on) {
        if (stack::exhausted()) {
            PyErr_SetString(PyExc_RecursionError,
                            "maximum recursion depth exceeded while calling a module function");
            add_traceback(loaded(def).code);
            return {};
        }
        if (Py_EnterRecursiveCall(" while calling a module function") != 0) {
            add_traceback(loaded(def).code);
            return {};
        }
    }
    Ref result = def.body(args);
    if (!result) {
        add_traceback(loaded(def).code);
    }
    if (guard == Guard::on) {
        Py_LeaveRecursiveCall();
    }
    return result;
}

// Binds the arguments of a call, tests the exact-str parameters and runs the
// body: the one way into a module function.
Ref enter(const FunctionDef &def, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
          Guard guard) {
    const bool keywords = kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0;
    if (def.nparams == 0) {
        if (keywords) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", def.name);
            return {};
        }
        if (nargs != 0) {
            PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)", def.name,
                         nargs);
            return {};
        }
        return run(def, nullptr, guard);
    }
    if (!keywords) {
        // Positional arguments only: bound by one count comparison.
        if (nargs != def.nparams) {
            count_error(def, nargs);
            add_traceback(loaded(def).code);
            return {};
        }
        return check_exact_str(def, args) < 0 ? Ref() : run(def, args, guard);
    }
    Bound bound;
    if (bind_keywords(def, args, nargs, kwnames, bound) < 0) {
        add_traceback(loaded(def).code);
        return {};
    }
    return check_exact_str(def, bound.data()) < 0 ? Ref() : run(def, bound.data(), guard);
}

// The interpreter's entry: the one place where a body's result leaves as a
// raw reference.
PyObject *function_vectorcall(PyObject *callable, PyObject *const *args, std::size_t nargsf,
                              PyObject *kwnames) {
    return enter(*as_function(callable)->def, args, PyVectorcall_NARGS(nargsf), kwnames, Guard::on)
        .release();
}

int function_traverse(PyObject *self, visitproc visit, void *arg) {
    const FunctionObject *func = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(func->name);
    Py_VISIT(func->qualname);
    Py_VISIT(func->module);
    Py_VISIT(func->doc);
    Py_VISIT(func->code);
    Py_VISIT(func->globals);
    Py_VISIT(func->annotations);
    Py_VISIT(func->dict);
    return 0;
}

// Breaks reference cycles: releases only what can lead back to the object
// (its globals, annotations and attribute dict). The name, qualified name,
// module name, docstring and code are strs and a code object, which cannot,
// so they stay: repr(), __reduce__ and the attributes still work on an object
// that the collector has cleared but something still holds.
int function_clear(PyObject *self) {
    FunctionObject *func = as_function(self);
    Py_CLEAR(func->globals);
    Py_CLEAR(func->annotations);
    Py_CLEAR(func->dict);
    return 0;
}

void function_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    FunctionObject *func = as_function(self);
    if (func->weakreflist != nullptr) {
        PyObject_ClearWeakRefs(self);
    }
    function_clear(self);
    Py_CLEAR(func->name);
    Py_CLEAR(func->qualname);
    Py_CLEAR(func->module);
    Py_CLEAR(func->doc);
    Py_CLEAR(func->code);
    PyTypeObject *type = Py_TYPE(self);
    PyObject_GC_Del(self);
    // Objects of a heap type hold a reference to it.
    Py_DECREF(type);
}

PyObject *function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Like a Python function, the object binds as a method when read through an
// instance.
PyObject *function_descr_get(PyObject *self, PyObject *obj, PyObject * /*type*/) {
    if (obj == nullptr || obj == Py_None) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

PyObject *get_none(PyObject * /*self*/, void * /*closure*/) { Py_RETURN_NONE; }

// A read-only attribute of member type `type` at `offset`.
constexpr PyMemberDef read_only_member(const char *name, int type, Py_ssize_t offset) noexcept {
    return {
        .name = name, .type = type, .offset = offset, .flags = compat::kReadOnly, .doc = nullptr};
}

// A read-only attribute holding the object member at `offset`.
constexpr PyMemberDef object_member(const char *name, Py_ssize_t offset) noexcept {
    return read_only_member(name, compat::kObjectMember, offset);
}

// An attribute that reads as None and cannot be set.
constexpr PyGetSetDef none_attribute(const char *name) noexcept {
    return {.name = name, .get = get_none, .set = nullptr, .doc = nullptr, .closure = nullptr};
}

// Copied and pickled as a Python function is: a str from __reduce__ makes
// pickle save the object as a global by its qualified name, which pickle
// refuses when the module global no longer names this object, and makes copy
// and deepcopy return the object itself.
PyObject *function_reduce(PyObject *self, PyObject * /*unused*/) {
    return Py_NewRef(as_function(self)->qualname);
}

std::array function_methods = {
    PyMethodDef{.ml_name = "__reduce__",
                .ml_meth = function_reduce,
                .ml_flags = METH_NOARGS,
                .ml_doc = nullptr},
    PyMethodDef{}, // end of the table
};

std::array function_getset = {
    none_attribute("__defaults__"),
    none_attribute("__kwdefaults__"),
    none_attribute("__closure__"),
    PyGetSetDef{.name = "__dict__",
                .get = PyObject_GenericGetDict,
                .set = PyObject_GenericSetDict,
                .doc = nullptr,
                .closure = nullptr},
    PyGetSetDef{}, // end of the table
};

// The offsets that the interpreter reads from a heap type's members: they
// set up vectorcall, weak references and the attribute dict, and are taken
// out of the type's namespace again once it is made.
constexpr std::array kOffsetMembers = {"__vectorcalloffset__", "__weaklistoffset__",
                                       "__dictoffset__"};

constexpr PyMemberDef offset_member(const char *name, Py_ssize_t offset) noexcept {
    return read_only_member(name, compat::kSsizeMember, offset);
}

std::array function_members = {
    object_member("__name__", offsetof(FunctionObject, name)),
    object_member("__qualname__", offsetof(FunctionObject, qualname)),
    object_member("__module__", offsetof(FunctionObject, module)),
    object_member("__doc__", offsetof(FunctionObject, doc)),
    object_member("__code__", offsetof(FunctionObject, code)),
    object_member("__globals__", offsetof(FunctionObject, globals)),
    object_member("__annotations__", offsetof(FunctionObject, annotations)),
    offset_member(kOffsetMembers[0], offsetof(FunctionObject, vectorcall)),
    offset_member(kOffsetMembers[1], offsetof(FunctionObject, weakreflist)),
    offset_member(kOffsetMembers[2], offsetof(FunctionObject, dict)),
    PyMemberDef{}, // end of the table
};

// The type is made anew at each load, from this spec, rather than being a
// static type: a static type would keep the namespace it was readied with
// past the interpreter's finalisation. No Py_tp_doc: a docstring of the type
// would shadow the objects' own __doc__ member.
std::array function_slots = {
    PyType_Slot{.slot = Py_tp_dealloc, .pfunc = reinterpret_cast<void *>(function_dealloc)},
    PyType_Slot{.slot = Py_tp_repr, .pfunc = reinterpret_cast<void *>(function_repr)},
    PyType_Slot{.slot = Py_tp_call, .pfunc = reinterpret_cast<void *>(PyVectorcall_Call)},
    PyType_Slot{.slot = Py_tp_traverse, .pfunc = reinterpret_cast<void *>(function_traverse)},
    PyType_Slot{.slot = Py_tp_clear, .pfunc = reinterpret_cast<void *>(function_clear)},
    PyType_Slot{.slot = Py_tp_methods, .pfunc = function_methods.data()},
    PyType_Slot{.slot = Py_tp_members, .pfunc = function_members.data()},
    PyType_Slot{.slot = Py_tp_getset, .pfunc = function_getset.data()},
    PyType_Slot{.slot = Py_tp_descr_get, .pfunc = reinterpret_cast<void *>(function_descr_get)},
    PyType_Slot{}, // end of the table
};

PyType_Spec function_spec = {
    .name = "tessarin.core.from_yaml_gen_patch.compiled_function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
             Py_TPFLAGS_METHOD_DESCRIPTOR | Py_TPFLAGS_IMMUTABLETYPE |
             Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots.data(),
};

} // namespace

int prepare_function_type() {
    if (state.function_type != nullptr) {
        return 0;
    }
    Ref type = Ref::steal(PyType_FromSpec(&function_spec));
    if (!type) {
        return -1;
    }
    // The offsets are the type's business, not attributes of its objects;
    // the versions differ in which of them stay in the type's namespace.
    PyObject *dict = reinterpret_cast<PyTypeObject *>(type.get())->tp_dict;
    for (const char *spelling : kOffsetMembers) {
        const Ref name = Ref::steal(PyUnicode_FromString(spelling));
        const int present = name ? PyDict_Contains(dict, name.get()) : -1;
        if (present < 0 || (present > 0 && PyDict_DelItem(dict, name.get()) < 0)) {
            return -1;
        }
    }
    PyType_Modified(reinterpret_cast<PyTypeObject *>(type.get()));
    state.function_type = type.release();
    return 0;
}

int create_code(const FunctionDef &def) {
    LoadedFunction &made = loaded(def);
    if (made.code != nullptr) {
        return 0;
    }
    for (int i = 0; i < def.nparams; ++i) {
        if (made.param_names[i] == nullptr) {
            made.param_names[i] = PyUnicode_InternFromString(def.params[i].name);
            if (made.param_names[i] == nullptr) {
                return -1;
            }
        }
    }
    const Ref qualified = Ref::steal(PyUnicode_FromFormat("%U.%s", names::module_name, def.name));
    if (!qualified) {
        return -1;
    }
    const char *qualified_text = PyUnicode_AsUTF8(qualified.get());
    if (qualified_text == nullptr) {
        return -1;
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject *>(
        PyCode_NewEmpty(def.source.file, qualified_text, def.source.line)));
    if (!code) {
        return -1;
    }
    if (def.nparams > 0) {
        // The empty code object takes the parameters as its arguments, which
        // is what signature introspection reads.
        const Ref varnames = Ref::steal(PyTuple_New(def.nparams));
        if (!varnames) {
            return -1;
        }
        for (int i = 0; i < def.nparams; ++i) {
            PyTuple_SET_ITEM(varnames.get(), i, Py_NewRef(made.param_names[i]));
        }
        const Ref count = Ref::steal(PyLong_FromLong(def.nparams));
        const Ref replace = Ref::steal(PyObject_GetAttr(code.get(), names::replace));
        const Ref kwargs = Ref::steal(PyDict_New());
        if (!count || !replace || !kwargs ||
            PyDict_SetItem(kwargs.get(), names::co_argcount, count.get()) < 0 ||
            PyDict_SetItem(kwargs.get(), names::co_nlocals, count.get()) < 0 ||
            PyDict_SetItem(kwargs.get(), names::co_varnames, varnames.get()) < 0) {
            return -1;
        }
        code = Ref::steal(PyObject_VectorcallDict(replace.get(), nullptr, 0, kwargs.get()));
        if (!code) {
            return -1;
        }
    }
    made.code = code.release();
    return 0;
}

namespace {

// The docstring: the signature line, in which a parameter that must be
// exactly str is written with "str " before it, then the summary, if any.
Ref docstring(const FunctionDef &def) {
    // The name and "(", five pieces per parameter, ") -> ", the return
    // annotation, and the blank line and summary.
    constexpr std::size_t kPieces = 2 + (5 * kMaxParams) + 4;
    std::array<Piece, kPieces> pieces{};
    std::size_t count = 0;
    pieces[count++] = lit(def.name);
    pieces[count++] = lit("(");
    for (int i = 0; i < def.nparams; ++i) {
        const Param &param = def.params[i];
        pieces[count++] = lit(i > 0 ? ", " : "");
        pieces[count++] = lit(param.exact_str ? "str " : "");
        pieces[count++] = lit(param.name);
        pieces[count++] = lit(": ");
        pieces[count++] = lit(param.annotation);
    }
    pieces[count++] = lit(") -> ");
    pieces[count++] = lit(def.returns);
    if (def.summary != nullptr) {
        pieces[count++] = lit("\n\n");
        pieces[count++] = lit(def.summary);
    }
    return join(std::span<const Piece>(pieces).first(count));
}

// The annotations: one per parameter, in order, then the return annotation.
Ref annotations(const FunctionDef &def) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return {};
    }
    for (int i = 0; i < def.nparams; ++i) {
        const Ref value = Ref::steal(PyUnicode_FromString(def.params[i].annotation));
        if (!value || PyDict_SetItem(dict.get(), loaded(def).param_names[i], value.get()) < 0) {
            return {};
        }
    }
    const Ref value = Ref::steal(PyUnicode_FromString(def.returns));
    if (!value || PyDict_SetItem(dict.get(), names::return_, value.get()) < 0) {
        return {};
    }
    return dict;
}

} // namespace

Ref new_function(const FunctionDef &def) {
    Ref name = Ref::steal(PyUnicode_InternFromString(def.name));
    Ref doc = docstring(def);
    Ref annotation_dict = annotations(def);
    Ref dict = Ref::steal(PyDict_New());
    if (!name || !doc || !annotation_dict || !dict) {
        return {};
    }
    FunctionObject *func =
        PyObject_GC_New(FunctionObject, reinterpret_cast<PyTypeObject *>(state.function_type));
    if (func == nullptr) {
        return {};
    }
    func->vectorcall = function_vectorcall;
    func->def = &def;
    func->qualname = Py_NewRef(name.get());
    func->name = name.release();
    func->module = Py_NewRef(names::module_name);
    func->doc = doc.release();
    func->code = Py_NewRef(loaded(def).code);
    func->globals = Py_NewRef(state.globals);
    func->annotations = annotation_dict.release();
    func->dict = dict.release();
    func->weakreflist = nullptr;
    PyObject_GC_Track(func);
    return Ref::steal(reinterpret_cast<PyObject *>(func));
}

Ref call_helper(PyObject *callable, PyObject *const *args, std::size_t nargsf) {
    if (const FunctionDef *def = own_def(callable); def != nullptr) {
        return enter(*def, args, PyVectorcall_NARGS(nargsf), nullptr, Guard::on);
    }
    return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, nullptr));
}

Ref call_sibling(PyObject *callable, PyObject *const *args, std::size_t nargsf) {
    const FunctionDef *def = own_def(callable);
    if (def == nullptr) {
        return Ref::steal(PyObject_Vectorcall(callable, args, nargsf, nullptr));
    }
    return enter(*def, args, PyVectorcall_NARGS(nargsf), nullptr,
                 def->entry == Entry::bare ? Guard::off : Guard::on);
}

int add_lines_of(PyObject *generator, PyObject *const *args, Lines &out) {
    const FunctionDef *def = own_def(generator);
    if (def != nullptr && def->entry == Entry::lines) {
        // The placement's own arguments, which its binding has tested, are
        // the generator's: its lines go straight into the result.
        if (def->emit(args[0], args[1], out) < 0) {
            add_traceback(loaded(*def).code);
            return -1;
        }
        return 0;
    }
    const Ref part = call_helper(generator, args, 2);
    // Any iterable is taken, as list.extend takes it.
    return part ? out.extend(part.get()) : -1;
}

namespace {

// Puts a frame of `code` (or of the code `make_code` returns) on the traceback
// of the exception in flight. The frame is made with the exception put aside,
// so that making it cannot disturb the exception; an entry that cannot be made
// is left out.
template <typename MakeCode> void attach_frame(MakeCode make_code) {
    PyObject *exc = compat::take_exception();
    if (exc == nullptr) {
        // A call reported failure without setting an exception (the
        // interpreter's own type creation does when some allocations fail):
        // the caller gets the SystemError the interpreter raises for such a
        // return rather than a null exception with a frame on it.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc = compat::take_exception();
    }
    const Ref code = make_code();
    PyFrameObject *entry =
        code ? PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject *>(code.get()),
                           state.globals, nullptr)
             : nullptr;
    if (entry == nullptr) {
        PyErr_Clear();
    }
    compat::restore_exception(exc);
    if (entry != nullptr) {
        PyTraceBack_Here(entry);
        Py_DECREF(entry);
    }
}

} // namespace

void add_traceback(PyObject *code) {
    attach_frame([code] { return Ref::borrow(code); });
}

void add_traceback(const char *file, const char *name, int line) {
    attach_frame([=] {
        return Ref::steal(reinterpret_cast<PyObject *>(PyCode_NewEmpty(file, name, line)));
    });
}

} // namespace fygp
