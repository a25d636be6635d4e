// The module's function object type: argument binding and exact-str tests
// before each body, module-global lookup, and traceback entries for failures.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>

namespace fygp {

inline constexpr int kMaxParams = 3;

// The bit of FunctionDef::exact_str that requires parameter `index` to be
// exactly str.
constexpr unsigned str_param(int index) noexcept { return 1U << static_cast<unsigned>(index); }

// A function body receives its bound arguments, one per parameter in order
// (none for a function without parameters), and returns a new reference or
// null with an exception set.
using Body = PyObject *(*)(PyObject *const *args);

// Static description of one module function. The last two fields are filled
// when the module loads.
struct FunctionDef {
    const char *name = nullptr;
    const char *doc = nullptr;
    int nparams = 0;
    std::array<const char *, kMaxParams> params = {};
    std::array<const char *, kMaxParams> annotations = {};
    const char *return_annotation = nullptr;
    unsigned exact_str = 0; // str_param(i) set: parameter i must be exactly str
    Body body = nullptr;
    const char *file = nullptr; // source position shown in traceback entries
    int line = 0;
    std::array<PyObject *, kMaxParams> param_names = {};
    PyObject *code = nullptr;
};

// Readies the function object type (idempotent).
int prepare_function_type();

// Creates the code object of `def` (idempotent): named by the function's fully
// qualified name, with the parameters as argument names.
int create_code(FunctionDef &def);

// A new function object for `def` with the given annotation dict.
[[nodiscard]] PyObject *new_function(FunctionDef &def, PyObject *annotations);

// Calls `callable` with positional arguments (vectorcall convention); the
// module's own function objects are entered directly.
[[nodiscard]] PyObject *call(PyObject *callable, PyObject *const *args, std::size_t nargsf);

// The object bound to the interned `name` in the module globals, else in the
// builtins; NameError when neither has it.
[[nodiscard]] Ref lookup_global(PyObject *name);

// Adds a traceback entry for the frame of `code` to the exception in flight.
void add_traceback(PyObject *code);

// The same for a frame named `name` whose code object is made on the spot.
void add_traceback(const char *file, const char *name, int line);

} // namespace fygp
