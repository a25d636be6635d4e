// The module's function object type: argument binding and exact-str tests
// before each body, module-global lookup, and traceback entries for failures.
// A function is declared once, by its FunctionDef record: the docstring's
// signature line, the annotations and the code object are all made from it.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace fygp {

inline constexpr int kMaxParams = 3;

// One parameter: its name, its annotation and whether the argument must be
// exactly a str (written "str name: annotation" in the signature line).
struct Param {
    const char *name = nullptr;
    const char *annotation = nullptr;
    bool exact_str = false;
};

// A function body receives its bound arguments, one per parameter in order
// (none for a function without parameters), and returns a new reference or
// null with an exception set.
using Body = Ref (*)(PyObject *const *args);

// Where a body stands in the sources, shown in traceback entries.
struct Source {
    constexpr Source(const char *file_name, int line_number) noexcept
        : file(file_name), line(line_number) {}
    const char *file;
    int line;
};

// Static description of one module function. The last two fields are filled
// when the module loads.
struct FunctionDef {
    const char *name = nullptr;
    std::array<Param, kMaxParams> params = {};
    int nparams = 0;
    const char *returns = nullptr; // the return annotation
    const char *summary = nullptr; // the docstring after its signature line, or null
    Body body = nullptr;
    Source source = {nullptr, 0};
    std::array<PyObject *, kMaxParams> param_names = {};
    PyObject *code = nullptr;
};

// The record of a function with these parameters.
constexpr FunctionDef define(const char *name, std::initializer_list<Param> params,
                             const char *returns, const char *summary, Body body,
                             Source source) noexcept {
    FunctionDef def{
        .name = name, .returns = returns, .summary = summary, .body = body, .source = source};
    for (const Param &param : params) {
        def.params.at(static_cast<std::size_t>(def.nparams++)) = param;
    }
    return def;
}

// The record of a placement generator: (str inst_name: str, placement:
// Placement) -> list[str].
constexpr FunctionDef define_generator(const char *name, const char *summary, Body body,
                                       Source source) noexcept {
    return define(name,
                  {{.name = "inst_name", .annotation = "str", .exact_str = true},
                   {.name = "placement", .annotation = "Placement"}},
                  "list[str]", summary, body, source);
}

// Readies the function object type (idempotent).
int prepare_function_type();

// Creates the code object of `def` (idempotent): named by the function's fully
// qualified name, with the parameters as argument names.
int create_code(FunctionDef &def);

// A new function object for `def`, with its docstring and annotations.
[[nodiscard]] Ref new_function(FunctionDef &def);

// Calls `callable` with positional arguments (vectorcall convention); the
// module's own function objects are entered directly.
[[nodiscard]] Ref call(PyObject *callable, PyObject *const *args, std::size_t nargsf);

// The object bound to the interned `name` in the module globals, else in the
// builtins; NameError when neither has it.
[[nodiscard]] Ref lookup_global(PyObject *name);

// Adds a traceback entry for the frame of `code` to the exception in flight.
void add_traceback(PyObject *code);

// The same for a frame named `name` whose code object is made on the spot.
void add_traceback(const char *file, const char *name, int line);

} // namespace fygp
