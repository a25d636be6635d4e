// The module's function object type: argument binding and exact-str tests
// before each body, module-global lookup, and traceback entries for failures.
// A function is declared once, by its FunctionDef record: the docstring's
// signature line, the annotations and the code object are all made from it.
#pragma once

#include "lines.hpp"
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

// A placement generator writes its lines into `out` and returns 0, or -1
// with an exception set.
using Emit = int (*)(PyObject *inst, PyObject *placement, Lines &out);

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
    // A generator's lines, which the placement writes into its own result.
    Emit emit = nullptr;
    // Whether a sibling may enter the body directly, without a recursion
    // guard of its own: true where the body reaches module functions only
    // through guarded calls, so that no cycle of direct entries can form.
    bool direct = false;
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

// The record of a function of the placement's signature: (str inst_name:
// str, placement: Placement) -> list[str].
constexpr FunctionDef define_placement(const char *name, const char *summary, Body body,
                                       Source source) noexcept {
    return define(name,
                  {{.name = "inst_name", .annotation = "str", .exact_str = true},
                   {.name = "placement", .annotation = "Placement"}},
                  "list[str]", summary, body, source);
}

// The body of a generator: its lines as a new list.
template <Emit emit> Ref lines_of(PyObject *const *args) {
    Lines out;
    if (emit(args[0], args[1], out) < 0) {
        return {};
    }
    return out.take();
}

// The record of a placement generator, whose lines `emit` writes.
template <Emit emit>
constexpr FunctionDef define_generator(const char *name, const char *summary,
                                       Source source) noexcept {
    FunctionDef def = define_placement(name, summary, lines_of<emit>, source);
    def.emit = emit;
    return def;
}

// The record of a re-export: a sibling may enter it directly.
constexpr FunctionDef define_reexport(const char *name, std::initializer_list<Param> params,
                                      const char *summary, Body body, Source source) noexcept {
    FunctionDef def = define(name, params, "str", summary, body, source);
    def.direct = true;
    return def;
}

// Readies the function object type (idempotent).
int prepare_function_type();

// Creates the code object of `def` (idempotent): named by the function's fully
// qualified name, with the parameters as argument names.
int create_code(FunctionDef &def);

// A new function object for `def`, with its docstring and annotations.
[[nodiscard]] Ref new_function(FunctionDef &def);

// Calls `callable` with positional arguments (vectorcall convention); the
// module's own function objects are entered without the interpreter's call
// machinery, under their recursion guard.
[[nodiscard]] Ref call(PyObject *callable, PyObject *const *args, std::size_t nargsf);

// The same for a sibling that a function looked up: a module function whose
// record allows it is entered directly, its arguments bound and tested as
// always but without a recursion guard of its own.
[[nodiscard]] Ref call_sibling(PyObject *callable, PyObject *const *args, std::size_t nargsf);

// The record of `callable` when it is one of the module's function objects.
[[nodiscard]] const FunctionDef *own_def(PyObject *callable) noexcept;

// The object bound to the interned `name` in the module globals, else in the
// builtins; NameError when neither has it.
[[nodiscard]] Ref lookup_global(PyObject *name);

// Adds a traceback entry for the frame of `code` to the exception in flight.
void add_traceback(PyObject *code);

// The same for a frame named `name` whose code object is made on the spot.
void add_traceback(const char *file, const char *name, int line);

} // namespace fygp
