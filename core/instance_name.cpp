// Refusal of an instance name that the generated code could not bind: the
// identifier test of the interpreter, a set of the keywords made once when
// the module loads, looked up by the name's hash, and __debug__ as Python
// reads a name.
#include "instance_name.hpp"

#include "names.hpp"
#include "ref.hpp"

#include <array>

namespace fygp {
namespace {

// keyword.kwlist of every version the module is built for (3.11 to 3.13).
constexpr std::array kReservedWords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield",
};

// Whether Python reads `name` as __debug__, which cannot be bound: the
// tokenizer takes a name in its NFKC form (so "__𝐝ebug__" is __debug__ too),
// whereas it knows a keyword by the name as written. An ASCII name is its
// own NFKC form; only another is normalised, through unicodedata. -1 on
// error.
int reads_as_debug(PyObject *name) {
    if (PyUnicode_IS_ASCII(name)) {
        return PyUnicode_Compare(name, names::dunder_debug) == 0 ? 1 : 0;
    }
    const Ref unicodedata = Ref::steal(PyImport_Import(names::unicodedata));
    const Ref normalize =
        unicodedata ? Ref::steal(PyObject_GetAttr(unicodedata.get(), names::normalize)) : Ref();
    if (!normalize) {
        return -1;
    }
    const Ref read =
        Ref::steal(PyObject_CallFunctionObjArgs(normalize.get(), names::NFKC, name, nullptr));
    if (!read) {
        return -1;
    }
    return PyUnicode_Check(read.get()) && PyUnicode_Compare(read.get(), names::dunder_debug) == 0
               ? 1
               : 0;
}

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
    const int debug = reads_as_debug(name);
    if (debug != 0) {
        if (debug > 0) {
            PyErr_Format(PyExc_ValueError,
                         "instance name %R is __debug__ as Python reads it, which cannot be bound",
                         name);
        }
        return -1;
    }
    return 0;
}

} // namespace fygp
