// The from-import steps that the module body, the re-exports and the patch
// share: fetching one name from another module through the table of loaded
// modules first and the import machinery second.
#include "imports.hpp"

#include "compat.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

namespace fygp::imports {

Ref import_module(PyObject *module_name, PyObject *fromlist) {
    const Ref locals = Ref::steal(PyDict_New());
    if (!locals) {
        return {};
    }
    return Ref::steal(
        PyImport_ImportModuleLevelObject(module_name, state.globals, locals.get(), fromlist, 0));
}

Ref fetch_from(PyObject *module, PyObject *name) {
    PyObject *value = nullptr;
    if (compat::get_optional_attr(module, name, &value) > 0) {
        return Ref::steal(value);
    }
    // A failing attribute access other than a missing attribute is kept as
    // the context of the ImportError.
    PyObject *cause = compat::take_exception();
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
        PyObject *error = compat::take_exception();
        PyException_SetContext(error, cause);
        compat::restore_exception(error);
    }
    return {};
}

Ref from_import(PyObject *module_name, PyObject *name) {
    Ref module = Ref::steal(PyImport_GetModule(module_name));
    if (module) {
        // The attribute test of the loaded module fetches the attribute too.
        // Like hasattr(), it counts any failure as absence.
        PyObject *value = nullptr;
        const int found = compat::get_optional_attr(module.get(), name, &value);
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

} // namespace fygp::imports
