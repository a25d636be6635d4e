// Refusal of an instance name that the generated code could not bind: the
// identifier test of the interpreter, and a set of the reserved words made
// once when the module loads, looked up by the name's hash.
#include "instance_name.hpp"

#include "names.hpp"
#include "ref.hpp"

#include <array>

namespace fygp {
namespace {

// keyword.kwlist of every version the module is built for (3.11 to 3.13),
// and __debug__, which is an identifier that cannot be assigned either.
constexpr std::array kReservedWords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",    "__debug__",
};

} // namespace

Ref make_reserved_words() {
    Ref words = Ref::steal(PySet_New(nullptr));
    if (!words) {
        return {};
    }
    for (const char *spelling : kReservedWords) {
        const Ref word = Ref::steal(PyUnicode_InternFromString(spelling));
        if (!word || PySet_Add(words.get(), word.get()) < 0) {
            return {};
        }
    }
    return words;
}

int check_instance_name(PyObject *name) {
    if (PyUnicode_IsIdentifier(name) == 0) {
        PyErr_Format(PyExc_ValueError, "instance name %R is not a Python identifier", name);
        return -1;
    }
    const int reserved = PySet_Contains(names::reserved_words, name);
    if (reserved != 0) {
        if (reserved > 0) {
            PyErr_Format(PyExc_ValueError, "instance name %R is a Python keyword", name);
        }
        return -1;
    }
    return 0;
}

} // namespace fygp
