// Re-exports of the upstream generator module's helpers. Each call fetches the
// helper of the same name from the upstream module afresh, calls it with the
// arguments unchanged and hands back its result, which must be exactly a str
// or None.
#include "frame.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstddef>

namespace fygp {
namespace {

PyObject *call_upstream(PyObject *name, PyObject *const *args, Py_ssize_t nargs) {
    const Ref helper = frame::from_import(names::upstream_module, name);
    if (!helper) {
        return nullptr;
    }
    Ref result = Ref::steal(call(helper.get(), args, static_cast<std::size_t>(nargs)));
    if (!result) {
        return nullptr;
    }
    PyObject *value = result.get();
    if (value == Py_None || PyUnicode_CheckExact(value)) {
        return result.release();
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", "str", Py_TYPE(value)->tp_name);
    return nullptr;
}

constexpr int kFormatValueLine = __LINE__ + 1;
PyObject *format_value(PyObject *const *args) {
    return call_upstream(names::format_value, args, 1);
}

constexpr int kAnchorPointLine = __LINE__ + 1;
PyObject *get_anchor_point_code(PyObject *const *args) {
    return call_upstream(names::get_anchor_point_code, args, 2);
}

constexpr int kAnchorValueLine = __LINE__ + 1;
PyObject *get_anchor_value_code(PyObject *const *args) {
    return call_upstream(names::get_anchor_value_code, args, 3);
}

constexpr int kPositionLine = __LINE__ + 1;
PyObject *generate_position_code(PyObject *const *args) {
    return call_upstream(names::generate_position_code, args, 2);
}

} // namespace

FunctionDef format_value_def = {
    .name = "_format_value",
    .doc = "_format_value(value: object) -> str\n\n"
           "Re-export the upstream helper (avoids copying it).",
    .nparams = 1,
    .params = {"value"},
    .annotations = {"object"},
    .return_annotation = "str",
    .exact_str = 0,
    .body = format_value,
    .file = "core/reexports.cpp",
    .line = kFormatValueLine,
};

FunctionDef get_anchor_point_code_def = {
    .name = "_get_anchor_point_code",
    .doc = "_get_anchor_point_code(str inst_name: str, str anchor: str) -> str",
    .nparams = 2,
    .params = {"inst_name", "anchor"},
    .annotations = {"str", "str"},
    .return_annotation = "str",
    .exact_str = str_param(0) | str_param(1),
    .body = get_anchor_point_code,
    .file = "core/reexports.cpp",
    .line = kAnchorPointLine,
};

FunctionDef get_anchor_value_code_def = {
    .name = "_get_anchor_value_code",
    .doc = "_get_anchor_value_code(str inst_name: str, str anchor: str, str coord: str) -> str",
    .nparams = 3,
    .params = {"inst_name", "anchor", "coord"},
    .annotations = {"str", "str", "str"},
    .return_annotation = "str",
    .exact_str = str_param(0) | str_param(1) | str_param(2),
    .body = get_anchor_value_code,
    .file = "core/reexports.cpp",
    .line = kAnchorValueLine,
};

FunctionDef generate_position_code_def = {
    .name = "_generate_position_code",
    .doc = "_generate_position_code(value: str | float, str coord: str) -> str",
    .nparams = 2,
    .params = {"value", "coord"},
    .annotations = {"str | float", "str"},
    .return_annotation = "str",
    .exact_str = str_param(1),
    .body = generate_position_code,
    .file = "core/reexports.cpp",
    .line = kPositionLine,
};

} // namespace fygp
