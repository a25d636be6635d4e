// Formatted text of values and one-allocation joining of text pieces.
#include "text.hpp"

#include <cstring>

namespace fygp {
namespace {

template <typename From, typename To> void widen(const void *src, Py_ssize_t length, void *dst) {
    const auto *from = static_cast<const From *>(src);
    auto *to = static_cast<To *>(dst);
    for (Py_ssize_t i = 0; i < length; ++i) {
        to[i] = from[i];
    }
}

// Copies one piece to `dst`, which has the character width `kind`; the
// piece's width is never wider than the destination's.
void copy_piece(const Piece &piece, int kind, void *dst) {
    if (piece.kind == kind) {
        std::memcpy(dst, piece.data, static_cast<std::size_t>(piece.length) * kind);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        widen<Py_UCS1, Py_UCS2>(piece.data, piece.length, dst);
    } else if (piece.kind == PyUnicode_1BYTE_KIND) {
        widen<Py_UCS1, Py_UCS4>(piece.data, piece.length, dst);
    } else {
        widen<Py_UCS2, Py_UCS4>(piece.data, piece.length, dst);
    }
}

} // namespace

PyObject *join(const Piece *pieces, std::size_t count) {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0;
    for (std::size_t i = 0; i < count; ++i) {
        if (pieces[i].length > PY_SSIZE_T_MAX - total) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return nullptr;
        }
        total += pieces[i].length;
        if (pieces[i].maxchar > maxchar) {
            maxchar = pieces[i].maxchar;
        }
    }
    PyObject *result = PyUnicode_New(total, maxchar);
    if (result == nullptr) {
        return nullptr;
    }
    const int kind = PyUnicode_KIND(result);
    auto *out = static_cast<char *>(PyUnicode_DATA(result));
    for (std::size_t i = 0; i < count; ++i) {
        copy_piece(pieces[i], kind, out);
        out += static_cast<std::size_t>(pieces[i].length) * kind;
    }
    return result;
}

PyObject *formatted(PyObject *value) {
    PyTypeObject *type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        return Py_NewRef(value);
    }
    if (type == &PyLong_Type || type == &PyFloat_Type) {
        return type->tp_repr(value);
    }
    // Every other object, bool and subclasses of str, int and float included,
    // goes through its type's __format__ with an empty specification.
    return PyObject_Format(value, nullptr);
}

} // namespace fygp
