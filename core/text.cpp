// Formatted text of values and one-allocation joining of text pieces.
#include "text.hpp"

#include "ref.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

namespace fygp {
namespace {

template <typename From, typename To> void widen(const void *src, Py_ssize_t length, void *dst) {
    const auto *source = static_cast<const From *>(src);
    auto *dest = static_cast<To *>(dst);
    for (Py_ssize_t i = 0; i < length; ++i) {
        dest[i] = source[i];
    }
}

// Copies `size` bytes. Pieces are mostly a few bytes long, where a call of
// memcpy costs more than the copy: up to 16 bytes are copied inline, as two
// loads and two stores of one width that overlap in the middle.
template <typename Word> void copy_two_words(char *dst, const char *src, std::size_t size) {
    Word head;
    Word tail;
    std::memcpy(&head, src, sizeof(Word));
    std::memcpy(&tail, src + size - sizeof(Word), sizeof(Word));
    std::memcpy(dst, &head, sizeof(Word));
    std::memcpy(dst + size - sizeof(Word), &tail, sizeof(Word));
}

void copy_bytes(char *dst, const char *src, std::size_t size) {
    if (size > 2 * sizeof(std::uint64_t)) {
        std::memcpy(dst, src, size);
    } else if (size >= sizeof(std::uint64_t)) {
        copy_two_words<std::uint64_t>(dst, src, size);
    } else if (size >= sizeof(std::uint32_t)) {
        copy_two_words<std::uint32_t>(dst, src, size);
    } else {
        for (std::size_t i = 0; i < size; ++i) {
            dst[i] = src[i];
        }
    }
}

// Copies one piece to `dst`, which has the character width `kind`; the
// piece's width is never wider than the destination's.
void copy_piece(const Piece &piece, int kind, void *dst) {
    if (piece.kind == kind) {
        copy_bytes(static_cast<char *>(dst), static_cast<const char *>(piece.data),
                   static_cast<std::size_t>(piece.length) * kind);
    } else if (kind == PyUnicode_2BYTE_KIND) {
        widen<Py_UCS1, Py_UCS2>(piece.data, piece.length, dst);
    } else if (piece.kind == PyUnicode_1BYTE_KIND) {
        widen<Py_UCS1, Py_UCS4>(piece.data, piece.length, dst);
    } else {
        widen<Py_UCS2, Py_UCS4>(piece.data, piece.length, dst);
    }
}

} // namespace

Ref join(std::span<const Piece> pieces) {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0;
    for (const Piece &piece : pieces) {
        if (piece.length < 0) {
            return {};
        }
        if (__builtin_add_overflow(total, piece.length, &total)) {
            PyErr_SetString(PyExc_OverflowError, "join() result is too long for a Python string");
            return {};
        }
        maxchar = std::max(maxchar, piece.maxchar);
    }
    Ref result = Ref::steal(PyUnicode_New(total, maxchar));
    if (!result) {
        return {};
    }
    const int kind = PyUnicode_KIND(result.get());
    auto *out = static_cast<char *>(PyUnicode_DATA(result.get()));
    for (const Piece &piece : pieces) {
        copy_piece(piece, kind, out);
        out += static_cast<std::size_t>(piece.length) * kind;
    }
    return result;
}

Ref formatted(PyObject *value) {
    const PyTypeObject *type = Py_TYPE(value);
    if (type == &PyUnicode_Type) {
        return Ref::borrow(value);
    }
    if (type == &PyLong_Type || type == &PyFloat_Type) {
        return Ref::steal(type->tp_repr(value));
    }
    // Every other object, bool and subclasses of str, int and float included,
    // goes through its type's __format__ with an empty format string.
    return Ref::steal(PyObject_Format(value, nullptr));
}

} // namespace fygp
