// The process state: module-global lookup, which reads it, and forgetting it
// when the interpreter is finalised.
#include "state.hpp"

#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstdlib>

namespace fygp {
namespace {

// The states of the lifetimes of the interpreter that have ended. Their
// objects are not released: their interpreter is gone, and what it left of
// them is not the module's to free. Kept here, they stay reachable instead of
// lost, one entry per lifetime (a few hundred bytes).
struct Retired {
    ProcessState state;
    Retired *earlier = nullptr;
};
// Written only: nothing in the module reads it again.
[[gnu::used]] Retired *retired = nullptr;

// Runs after the interpreter has been finalised, when none of its objects
// may be touched any more: the next lifetime starts from an empty state.
void forget_state() {
    // Kept until the process ends, on purpose; malloc, not new, as a failed
    // allocation must not throw here: the state is then simply not kept.
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc,cppcoreguidelines-owning-memory)
    auto *kept = static_cast<Retired *>(std::malloc(sizeof(Retired)));
    if (kept != nullptr) {
        *kept = Retired{.state = state, .earlier = retired};
        retired = kept;
    }
    state = ProcessState{};
}

} // namespace

Ref lookup_global(PyObject *name) {
    PyObject *found = nullptr;
    const int in_globals = compat::dict_get(state.globals, name, &found);
    if (in_globals > 0) {
        return Ref::steal(found);
    }
    // An error while searching the globals counts as a miss.
    if (in_globals < 0) {
        PyErr_Clear();
    }
    PyObject *builtin = nullptr;
    if (compat::get_optional_attr(state.builtins, name, &builtin) < 0) {
        return {};
    }
    if (builtin != nullptr) {
        return Ref::steal(builtin);
    }
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    // The error names what is missing, as the interpreter's own NameError
    // does: tracebacks take their "Did you mean" hint from it.
    PyObject *error = compat::take_exception();
    if (error != nullptr && PyObject_SetAttr(error, names::name, name) < 0) {
        Py_DECREF(error);
        return {};
    }
    compat::restore_exception(error);
    return {};
}

int register_teardown() {
    if (state.teardown_registered) {
        return 0;
    }
    if (Py_AtExit(forget_state) < 0) {
        PyErr_SetString(PyExc_ImportError,
                        "tessarin.core.from_yaml_gen_patch cannot be loaded: the interpreter has "
                        "no room left for the teardown it needs at finalisation");
        return -1;
    }
    state.teardown_registered = true;
    return 0;
}

} // namespace fygp
