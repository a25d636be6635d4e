// Module frame: the exported entry, the module definition with its create and
// exec steps, the module body that binds the nine functions, and the
// from-import steps that the body, the re-exports and the patch share.
#include "frame.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "names.hpp"
#include "ref.hpp"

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

constexpr const char *kModuleName = "tessarin.core.from_yaml_gen_patch";

// Process-wide: the interpreter that first created the module, and the module
// whose exec step has begun. Only one interpreter may load the module, and it
// is loaded once.
std::int64_t first_interpreter_id = -1;
PyObject *loaded_module = nullptr;

// Copies the spec attribute `attr` into `dict` as `key`; a missing attribute
// is skipped, and None is skipped too when `skip_none` is set.
int copy_spec_attribute(PyObject *spec, const char *attr, PyObject *dict, const char *key,
                        bool skip_none) {
    const Ref attr_name = Ref::steal(PyUnicode_FromString(attr));
    PyObject *value = nullptr;
    if (!attr_name || _PyObject_LookupAttr(spec, attr_name.get(), &value) < 0) {
        return -1;
    }
    const Ref held = Ref::steal(value);
    if (!held || (skip_none && held.get() == Py_None)) {
        return 0;
    }
    return PyDict_SetItemString(dict, key, held.get());
}

PyObject *module_create(PyObject *spec, PyModuleDef * /*def*/) {
    const std::int64_t interpreter_id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (interpreter_id == -1) {
        return nullptr;
    }
    if (first_interpreter_id == -1) {
        first_interpreter_id = interpreter_id;
    } else if (first_interpreter_id != interpreter_id) {
        PyErr_SetString(PyExc_ImportError, "Interpreter change detected - this module can only be "
                                           "loaded into one interpreter per process.");
        return nullptr;
    }
    if (loaded_module != nullptr) {
        return Py_NewRef(loaded_module);
    }
    const Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    if (!module) {
        return nullptr;
    }
    PyObject *dict = PyModule_GetDict(module.get());
    if (dict == nullptr || copy_spec_attribute(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attribute(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attribute(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attribute(spec, "submodule_search_locations", dict, "__path__", true) < 0) {
        return nullptr;
    }
    return module.release();
}

// Room for the version warning, whose module name is cut at 100 characters.
constexpr std::size_t kVersionMessageSize = 200;

// Warns when the running interpreter is not the version the module was built
// for (always 3.12: the build requires exactly that version).
int check_version() {
    const auto major = static_cast<int>((Py_Version >> 24U) & 0xffU);
    const auto minor = static_cast<int>((Py_Version >> 16U) & 0xffU);
    if (major == PY_MAJOR_VERSION && minor == PY_MINOR_VERSION) {
        return 0;
    }
    std::array<char, kVersionMessageSize> message{};
    PyOS_snprintf(message.data(), message.size(),
                  "compile time Python version %d.%d of module '%.100s' %s runtime version %d.%d",
                  PY_MAJOR_VERSION, PY_MINOR_VERSION, kModuleName, "does not match", major, minor);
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
    PyObject *exc = PyErr_GetRaisedException();
    PyObject *modules = PyImport_GetModuleDict();
    const Ref entry = Ref::steal(PyObject_GetItem(modules, names::module_name));
    if (entry.get() == module) {
        PyObject_DelItem(modules, names::module_name);
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

Ref annotations_of(const FunctionDef &def) {
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return {};
    }
    for (int i = 0; i < def.nparams; ++i) {
        const Ref value = Ref::steal(PyUnicode_FromString(def.annotations[i]));
        if (!value || PyDict_SetItem(dict.get(), def.param_names[i], value.get()) < 0) {
            return {};
        }
    }
    const Ref value = Ref::steal(PyUnicode_FromString(def.return_annotation));
    if (!value || PyDict_SetItemString(dict.get(), "return", value.get()) < 0) {
        return {};
    }
    return dict;
}

// Truth of TYPE_CHECKING: True, False and None by identity, anything else by
// the interpreter's truth test.
int truth_of_flag(PyObject *flag) {
    if (flag == Py_True) {
        return 1;
    }
    if (flag == Py_False || flag == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(flag);
}

int run_body() {
    PyObject *globals = frame::globals;
    const Ref type_checking = frame::from_import(names::typing, names::TYPE_CHECKING);
    if (!type_checking || PyDict_SetItem(globals, names::TYPE_CHECKING, type_checking.get()) < 0) {
        return -1;
    }
    const Ref flag = lookup_global(names::TYPE_CHECKING);
    if (!flag) {
        return -1;
    }
    const int checking = truth_of_flag(flag.get());
    if (checking < 0) {
        return -1;
    }
    if (checking != 0) {
        const Ref placement = frame::from_import(names::quillmask_schematic, names::Placement);
        if (!placement || PyDict_SetItem(globals, names::Placement, placement.get()) < 0) {
            return -1;
        }
    }
    for (FunctionDef *def : module_functions) {
        const Ref annotations = annotations_of(*def);
        if (!annotations) {
            return -1;
        }
        const Ref function = Ref::steal(new_function(*def, annotations.get()));
        if (!function || PyDict_SetItemString(globals, def->name, function.get()) < 0) {
            return -1;
        }
    }
    const Ref test = Ref::steal(PyDict_New());
    if (!test) {
        return -1;
    }
    return PyDict_SetItem(globals, names::dunder_test, test.get());
}

int create_codes() {
    for (FunctionDef *def : module_functions) {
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
    if (create_codes() < 0 || run_body() < 0) {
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
    Py_XSETREF(frame::globals, Py_NewRef(dict));
    PyObject *builtins = PyImport_AddModule("builtins");
    if (builtins == nullptr) {
        return -1;
    }
    Py_XSETREF(frame::builtins, Py_NewRef(builtins));
    if (PyObject_SetAttrString(module, "__builtins__", builtins) < 0 || check_version() < 0 ||
        names::init() < 0) {
        return -1;
    }
    if (exec_late_steps(module) < 0) {
        add_traceback("core/module.cpp", "init tessarin.core.from_yaml_gen_patch", __LINE__);
        return -1;
    }
    return 0;
}

int module_exec(PyObject *module) {
    if (loaded_module != nullptr) {
        if (loaded_module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError, "Module 'from_yaml_gen_patch' has already been "
                                            "imported. Re-initialisation is not supported.");
        return -1;
    }
    loaded_module = Py_NewRef(module);
    if (exec_steps(module) < 0) {
        Py_CLEAR(loaded_module);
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

namespace frame {

Ref import_module(PyObject *module_name, PyObject *fromlist) {
    const Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return {};
    }
    return Ref::steal(
        PyImport_ImportModuleLevelObject(module_name, globals, locals.get(), fromlist, 0));
}

Ref fetch_from(PyObject *module, PyObject *name) {
    PyObject *value = nullptr;
    if (_PyObject_LookupAttr(module, name, &value) > 0) {
        return Ref::steal(value);
    }
    // A failing attribute access other than a missing attribute is kept as
    // the context of the ImportError.
    PyObject *cause = PyErr_GetRaisedException();
    if (cause == nullptr) {
        const Ref module_name = Ref::steal(PyObject_GetAttr(module, names::dunder_name));
        if (module_name && PyUnicode_Check(module_name.get())) {
            const Ref full = Ref::steal(PyUnicode_FromFormat("%U.%U", module_name.get(), name));
            Ref submodule = full ? Ref::steal(PyImport_GetModule(full.get())) : Ref();
            if (submodule) {
                return submodule;
            }
        }
        PyErr_Clear();
    }
    PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
    if (cause != nullptr) {
        PyObject *error = PyErr_GetRaisedException();
        PyException_SetContext(error, cause);
        PyErr_SetRaisedException(error);
    }
    return {};
}

Ref from_import(PyObject *module_name, PyObject *name) {
    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (module) {
        // The attribute test of the loaded module fetches the attribute too.
        // Like hasattr(), it counts any failure as absence.
        PyObject *value = nullptr;
        const int found = _PyObject_LookupAttr(module.get(), name, &value);
        if (found > 0) {
            return Ref::steal(value);
        }
        if (found < 0) {
            PyErr_Clear();
        }
    } else if (PyErr_Occurred() != nullptr) {
        return {};
    }
    const Ref fromlist = Ref::steal(PyList_New(1));
    if (!fromlist) {
        return {};
    }
    PyList_SET_ITEM(fromlist.get(), 0, Py_NewRef(name));
    module = import_module(module_name, fromlist.get());
    return module ? fetch_from(module.get(), name) : Ref();
}

} // namespace frame
} // namespace fygp

PyMODINIT_FUNC PyInit_from_yaml_gen_patch() { return PyModuleDef_Init(&fygp::module_def); }
