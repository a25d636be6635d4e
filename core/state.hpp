// The module's process state: everything that its load fills in and that
// may change afterwards. A static FunctionDef record keeps only what never
// changes, the rest is here. When the interpreter that loaded the module is
// finalised, all of it is forgotten, so that an application that initialises
// the interpreter again in the same process gets a new, working module.
#pragma once

#include "name_list.hpp"
#include "ref.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace fygp {

inline constexpr int kMaxParams = 3;
inline constexpr std::size_t kFunctions = 9;

// The interned names and literal texts of the list, a number and a set.
struct Names {
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): only a macro can declare a member per entry
#define FYGP_NAME_MEMBER(id, literal) PyObject *id = nullptr;
    FYGP_NAMES(FYGP_NAME_MEMBER)
#undef FYGP_NAME_MEMBER
    // The integer 0 that non-numeric rotations are compared with.
    PyObject *zero = nullptr;
    // The words an instance name may not be (instance_name.hpp).
    PyObject *reserved_words = nullptr;
};

// What the load makes of one function's record: its parameter names,
// interned, and its code object, which names the function in signatures and
// traceback entries.
struct LoadedFunction {
    std::array<PyObject *, kMaxParams> param_names = {};
    PyObject *code = nullptr;
};

struct ProcessState {
    // The identifier of the interpreter that first created the module in
    // this lifetime of the interpreter, -1 before. Only it may load the module.
    std::int64_t first_interpreter = -1;
    // The module whose exec step has begun: every later create step returns
    // it, and an exec step on any other module object is refused.
    PyObject *module = nullptr;
    // The module's global dict and the builtins module, as the exec step
    // takes them: module-global lookup searches the first, then the second.
    PyObject *globals = nullptr;
    PyObject *builtins = nullptr;
    // The type of the module's function objects, made at each load.
    PyObject *function_type = nullptr;
    // The interned names and constants, made at the first create step.
    Names names;
    // Per function, in the order of module_functions.
    std::array<LoadedFunction, kFunctions> functions;
    // Whether the teardown is registered with this lifetime's finalisation.
    bool teardown_registered = false;
};

inline ProcessState state;

// The object bound to the interned `name` in the module's globals, else in
// the builtins; NameError when neither has it. Nothing is cached, so a global
// rebound or deleted takes effect at the next lookup.
[[nodiscard]] Ref lookup_global(PyObject *name);

// Registers the teardown with the finalisation of the running interpreter,
// once per lifetime of it: 0, or -1 with ImportError set when it cannot be
// registered (the module then refuses to load rather than outlive it).
int register_teardown();

} // namespace fygp
