// Re-exports of the upstream generator module's helpers. Each call fetches the
// helper of the same name from the upstream module afresh, calls it with the
// arguments unchanged and hands back its result, which must be exactly a str
// or None.
#include "function.hpp"
#include "functions.hpp"
#include "imports.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <cstddef>

namespace fygp {
namespace {

constexpr const char *kFile = "core/reexports.cpp";

// # from quillmask.read.from_yaml_gen import <name>, by the from-import steps
// helper = from_import("quillmask.read.from_yaml_gen", name)
// result = helper(*args)
// if result is None or type(result) is str:
//     return result
// raise TypeError(f"Expected str, got {type(result).__name__}")
Ref call_upstream(PyObject *name, PyObject *const *args, std::size_t nargs) {
    const Ref helper = imports::from_import(names::upstream_module, name);
    if (!helper) {
        return {};
    }
    Ref result = call_helper(helper.get(), args, nargs);
    if (!result || result.get() == Py_None || PyUnicode_CheckExact(result.get())) {
        return result;
    }
    PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(result.get())->tp_name);
    return {};
}

constexpr int kFormatValueLine = __LINE__ + 1;
Ref format_value(PyObject *const *args) { return call_upstream(names::format_value, args, 1); }

constexpr int kAnchorPointLine = __LINE__ + 1;
Ref get_anchor_point_code(PyObject *const *args) {
    return call_upstream(names::get_anchor_point_code, args, 2);
}

constexpr int kAnchorValueLine = __LINE__ + 1;
Ref get_anchor_value_code(PyObject *const *args) {
    return call_upstream(names::get_anchor_value_code, args, 3);
}

constexpr int kPositionLine = __LINE__ + 1;
Ref generate_position_code(PyObject *const *args) {
    return call_upstream(names::generate_position_code, args, 2);
}

constexpr Param kInstName = {.name = "inst_name", .annotation = "str", .exact_str = true};
constexpr Param kAnchor = {.name = "anchor", .annotation = "str", .exact_str = true};
constexpr Param kCoord = {.name = "coord", .annotation = "str", .exact_str = true};

} // namespace

constinit const FunctionDef format_value_def = define_reexport(
    "_format_value", {{.name = "value", .annotation = "object"}},
    "Re-export the upstream helper (avoids copying it).", format_value, {kFile, kFormatValueLine});

constinit const FunctionDef get_anchor_point_code_def =
    define_reexport("_get_anchor_point_code", {kInstName, kAnchor}, nullptr, get_anchor_point_code,
                    {kFile, kAnchorPointLine});

constinit const FunctionDef get_anchor_value_code_def =
    define_reexport("_get_anchor_value_code", {kInstName, kAnchor, kCoord}, nullptr,
                    get_anchor_value_code, {kFile, kAnchorValueLine});

constinit const FunctionDef generate_position_code_def = define_reexport(
    "_generate_position_code", {{.name = "value", .annotation = "str | float"}, kCoord}, nullptr,
    generate_position_code, {kFile, kPositionLine});

} // namespace fygp
