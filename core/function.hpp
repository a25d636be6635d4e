// The module's function object type: argument binding and exact-str tests
// before each body, module-global lookup, and traceback entries for failures.
// A function is declared once, by its FunctionDef record: the docstring's
// signature line, the annotations and the code object are all made from it.
#pragma once

#include "instance_name.hpp"
#include "lines.hpp"
#include "ref.hpp"
#include "state.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>

namespace fygp {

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

// How the module's own functions enter a module function that they found
// among its globals (every call from outside the module, and every call of
// an upstream helper, goes through the recursion guard). Skipping the guard is
// safe only for a function whose body reaches module functions through
// guarded entries alone: every cycle of module functions then passes a guard,
// which ends it. The re-exports reach nothing but the upstream helper, which
// they call guarded; a generator entered by the placement reaches its
// siblings by call_sibling, which enters the placement and the generators
// guarded. Unguarded entries thus chain at most placement, generator,
// re-export, whatever the globals are rebound to.
enum class Entry : unsigned char {
    // Under the guard, whoever calls.
    guarded,
    // Without a guard of its own, when a generator calls it (the re-exports).
    bare,
    // A generator: the placement has it write its lines straight into the
    // placement's result, without a guard of its own; anyone else enters it
    // under the guard.
    lines,
};

// Static description of one module function; what the load makes of it is
// in the process state (LoadedFunction).
struct FunctionDef {
    const char *name = nullptr;
    std::array<Param, kMaxParams> params = {};
    int nparams = 0;
    const char *returns = nullptr; // the return annotation
    const char *summary = nullptr; // the docstring after its signature line, or null
    Body body = nullptr;
    Source source = {nullptr, 0};
    Entry entry = Entry::guarded;
    // A generator's lines, written into a list the caller holds (the
    // placement's own result, for Entry::lines).
    Emit emit = nullptr;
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

// The body of a generator: its lines as a new list, for an instance name
// that can stand in code as a name. (The placement has a generator write its
// lines without this body, for a name it has tested itself.)
template <Emit emit> Ref lines_of(PyObject *const *args) {
    if (check_instance_name(args[0]) < 0) {
        return {};
    }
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
    def.entry = Entry::lines;
    def.emit = emit;
    return def;
}

// The record of a re-export, which a generator enters without a guard.
constexpr FunctionDef define_reexport(const char *name, std::initializer_list<Param> params,
                                      const char *summary, Body body, Source source) noexcept {
    FunctionDef def = define(name, params, "str", summary, body, source);
    def.entry = Entry::bare;
    return def;
}

// Makes the function object type of this load (idempotent): 0, or -1 with
// an exception set.
int prepare_function_type();

// Creates the code object of `def` (idempotent): named by the function's fully
// qualified name, with the parameters as argument names.
int create_code(const FunctionDef &def);

// A new function object for `def`, with its docstring and annotations.
[[nodiscard]] Ref new_function(const FunctionDef &def);

// Entering a callable from inside the module. The module's own function
// objects are entered without the interpreter's call machinery, their
// arguments bound and tested as always, and, as their record's entry says,
// under the recursion guard or without it (see Entry).

// Calls what a re-export fetched from the upstream module, positionally
// (vectorcall convention). A module function found there is entered under the
// guard: an upstream helper is never entered without one.
[[nodiscard]] Ref call_helper(PyObject *callable, PyObject *const *args, std::size_t nargsf);

// Calls a sibling that a generator found among the module's globals,
// positionally; a module function is entered as its record's entry says.
[[nodiscard]] Ref call_sibling(PyObject *callable, PyObject *const *args, std::size_t nargsf);

// The placement's call of a generator it found among the module's globals,
// with its own two arguments: the lines are added to `out` (a module
// generator writes them there directly, anything else is called under the
// guard and its result taken as list.extend takes it). 0, or -1 with an
// exception set.
int add_lines_of(PyObject *generator, PyObject *const *args, Lines &out);

// Adds a traceback entry for the frame of `code` to the exception in flight.
void add_traceback(PyObject *code);

// The same for a frame named `name` whose code object is made on the spot.
void add_traceback(const char *file, const char *name, int line);

} // namespace fygp
