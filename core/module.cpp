// Module frame: the exported entry, the module definition with its create and
// exec steps, and the module body that binds the nine functions.
#include "compat.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "imports.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "truth.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace fygp {
namespace {

constexpr const char *kModuleDoc =
    "Patch for quillmask's from_yaml_gen._generate_placement_code.\n"
    "\n"
    "The upstream function generates `inst.mirror()` calls which use cellweave's\n"
    "`imirror()` (geometric reflection around a line).  However, `from_yaml.py`\n"
    "(the component builder) uses `dcplx_trans *= DCplxTrans(1, 0, True, 0, 0)`\n"
    "or `dmirror_x(x)`, which produce different transforms.\n"
    "\n"
    "This patch replaces `_generate_placement_code` so the generated Python code\n"
    "matches `from_yaml`'s behaviour.\n";

// Copies the spec attribute `attr` into `dict` as `key`; a missing attribute
// is skipped, and None is skipped too when `skip_none` is set.
int copy_spec_attribute(PyObject *spec, PyObject *attr, PyObject *dict, PyObject *key,
                        bool skip_none) {
    PyObject *value = nullptr;
    if (compat::get_optional_attr(spec, attr, &value) < 0) {
        return -1;
    }
    const Ref held = Ref::steal(value);
    if (!held || (skip_none && held.get() == Py_None)) {
        return 0;
    }
    return PyDict_SetItem(dict, key, held.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef * /*def*/) {
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        return nullptr;
    }
    if (state.first_interpreter == -1) {
        state.first_interpreter = interpreter_id;
    } else if (state.first_interpreter != interpreter_id) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                           "loaded into one interpreter per process.");
        return nullptr;
    }
    if (register_teardown() < 0) {
        return nullptr;
    }
    if (state.module != nullptr) {
        // The interpreter resets the state pointer of the module that this
        // step returns, and its exec step then allocates a new one (an empty
        // block, the mark of a module that is initialised): the old block is
        // freed here, or each import after the first would lose one. The
        // reset happens right after this step returns on every version the
        // module is built for (3.11 to 3.13); a new version must be checked
        // for it (test_no_leak_on_reimport and the ASan run show it).
        PyMem_Free(PyModule_GetState(state.module));
        return Py_NewRef(state.module);
    }
    if (names::init() < 0) {
        return nullptr;
    }
    const Ref name = Ref::steal(PyObject_GetAttr(spec, names::name));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (dict == nullptr ||
        copy_spec_attribute(spec, names::loader, dict, names::dunder_loader, false) < 0 ||
        copy_spec_attribute(spec, names::origin, dict, names::dunder_file, false) < 0 ||
        copy_spec_attribute(spec, names::parent, dict, names::dunder_package, false) < 0 ||
        copy_spec_attribute(spec, names::submodule_search_locations, dict, names::dunder_path,
                            true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Room for the version warning, whose module name is cut at 100 characters.
constexpr std::size_t kVersionMessageSize = 200;

// Warns when the running interpreter's major and minor version are not those
// of the interpreter the module was built for.
int check_version() {
    const auto major = static_cast<int>((Py_Version >> 24U) & 0xffU);
    const auto minor = static_cast<int>((Py_Version >> 16U) & 0xffU);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    std::array<char, kVersionMessageSize> message{};
    PyOS_snprintf(message.data(), message.size(),
                  "compile time Python version %d.%d of module "
                  "'tessarin.core.from_yaml_gen_patch' does not match runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, major, minor);
    return PyErr_WarnEx(PyExc_RuntimeWarning, message.data(), 1);
}

// Enters the module in sys.modules under its own name when that key is free;
// an entry already there, whatever it holds, is left alone. Returns 1 when it
// made the entry, 0 when the key was taken, -1 with an exception set.
int register_in_sys_modules(PyObject *module) {
    PyObject *modules = PyImport_GetModuleDict();
    const int present = PyDict_Check(modules) ? PyDict_Contains(modules, names::module_name)
                                              : PySequence_Contains(modules, names::module_name);
    if (present != 0) {
        return present < 0 ? -1 : 0;
    }
    return PyObject_SetItem(modules, names::module_name, module) < 0 ? -1 : 1;
}

// Takes the entry that register_in_sys_modules made out of sys.modules again
// after the load failed, so that the next import starts afresh; an entry that
// no longer holds `module` is someone else's and stays. The exception in
// flight is kept unchanged.
void unregister_from_sys_modules(const PyObject *module) {
    PyObject *exc = compat::take_exception();
    PyObject *modules = PyImport_GetModuleDict();
    const Ref entry = Ref::steal(PyObject_GetItem(modules, names::module_name));
    if (entry.get() == module) {
        PyObject_DelItem(modules, names::module_name);
    }
    PyErr_Clear();
    compat::restore_exception(exc);
}

// Binds TYPE_CHECKING, imports Placement when it is true, then binds the
// nine functions, __test__ and __version__, in this order.
int run_module_body() {
    PyObject *globals = state.globals;
    const Ref type_checking = imports::from_import(names::typing, names::TYPE_CHECKING);
    if (!type_checking || PyDict_SetItem(globals, names::TYPE_CHECKING, type_checking.get()) < 0) {
        return -1;
    }
    const Ref flag = lookup_global(names::TYPE_CHECKING);
    if (!flag) {
        return -1;
    }
    const int checking = truth(flag.get());
    if (checking < 0) {
        return -1;
    }
    if (checking != 0) {
        const Ref placement = imports::from_import(names::quillmask_schematic, names::Placement);
        if (!placement || PyDict_SetItem(globals, names::Placement, placement.get()) < 0) {
            return -1;
        }
    }
    for (const FunctionDef *def : module_functions) {
        const Ref function = new_function(*def);
        if (!function || PyDict_SetItemString(globals, def->name, function.get()) < 0) {
            return -1;
        }
    }
    const Ref test = Ref::steal(PyDict_New());
    if (!test || PyDict_SetItem(globals, names::dunder_test, test.get()) < 0) {
        return -1;
    }
    return PyDict_SetItem(globals, names::dunder_version, names::version);
}

int create_codes() {
    for (const FunctionDef *def : module_functions) {
        if (create_code(*def) < 0) {
            return -1;
        }
    }
    return 0;
}

// Exec steps from the preparation of the function type on; a failure here
// gets a traceback entry for the module's initialisation. A failure after the
// module entered itself in sys.modules takes that entry out again.
int exec_late_steps(PyObject *module) {
    if (prepare_function_type() < 0) {
        return -1;
    }
    const int registered = register_in_sys_modules(module);
    if (registered < 0) {
        return -1;
    }
    if (create_codes() < 0 || run_module_body() < 0) {
        if (registered > 0) {
            unregister_from_sys_modules(module);
        }
        return -1;
    }
    return 0;
}

int exec_steps(PyObject *module) {
    PyObject *dict = PyModule_GetDict(module);
    if (dict == nullptr) {
        return -1;
    }
    Py_XSETREF(state.globals, Py_NewRef(dict));
    PyObject *builtins = PyImport_AddModuleObject(names::builtins);
    if (builtins == nullptr) {
        return -1;
    }
    Py_XSETREF(state.builtins, Py_NewRef(builtins));
    if (PyObject_SetAttr(module, names::dunder_builtins, builtins) < 0 || check_version() < 0) {
        return -1;
    }
    if (exec_late_steps(module) < 0) {
        add_traceback("core/module.cpp", "init tessarin.core.from_yaml_gen_patch", __LINE__);
        return -1;
    }
    return 0;
}

int module_exec(PyObject *module) {
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, "Module 'from_yaml_gen_patch' has already been "
                                            "imported. Re-initialisation is not supported.");
        return -1;
    }
    state.module = Py_NewRef(module);
    if (exec_steps(module) < 0) {
        Py_CLEAR(state.module);
        return -1;
    }
    return 0;
}

std::array module_slots = {
    PyModuleDef_Slot{.slot = Py_mod_create, .value = reinterpret_cast<void *>(module_create)},
    PyModuleDef_Slot{.slot = Py_mod_exec, .value = reinterpret_cast<void *>(module_exec)},
    PyModuleDef_Slot{}, // end of the table
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "from_yaml_gen_patch",
    .m_doc = kModuleDoc,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots.data(),
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

} // namespace

} // namespace fygp

PyMODINIT_FUNC PyInit_from_yaml_gen_patch() { return PyModuleDef_Init(&fygp::module_def); }
