// Formatted text of values, repr() of numbers written straight into a
// buffer, and one-allocation joining of text pieces.
#include "text.hpp"

#include "compat.hpp"
#include "ref.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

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

namespace {

// The interpreter lays a float's shortest round-trip digits out in
// positional form while the decimal point stands after more than -4 and at
// most 16 of them (1e-4 <= |x| < 1e16), in exponent form outside.
constexpr int kExponentFormUpTo = -4;
constexpr int kExponentFormFrom = 17;
// An exponent is written with at least two digits: below this, a leading 0.
constexpr int kTwoDigitExponent = 10;

// Appends `count` copies of `character` at `out`.
char *fill(char *out, std::size_t count, char character) {
    std::memset(out, character, count);
    return out + count;
}

char *copy_text(char *out, std::string_view chars) {
    std::memcpy(out, chars.data(), chars.size());
    return out + chars.size();
}

} // namespace

std::size_t integer_repr(long long value, NumberChars &out) noexcept {
    const auto result = std::to_chars(out.begin(), out.end(), value);
    return static_cast<std::size_t>(result.ptr - out.begin());
}

// repr() of a float: the shortest digits that round-trip (std::to_chars
// gives them, with their decimal exponent, in scientific form), laid out as
// the interpreter lays them out.
std::size_t double_repr(double value, NumberChars &out) noexcept {
    char *end = out.data();
    if (std::isnan(value)) {
        return static_cast<std::size_t>(copy_text(end, "nan") - out.data());
    }
    if (std::signbit(value)) {
        *end++ = '-';
        value = -value;
    }
    if (std::isinf(value)) {
        return static_cast<std::size_t>(copy_text(end, "inf") - out.data());
    }
    // "d.ddde[+-]xx": at most 17 digits and a three-digit exponent.
    std::array<char, kNumberChars> scientific{};
    const auto result =
        std::to_chars(scientific.begin(), scientific.end(), value, std::chars_format::scientific);
    const std::string_view written(scientific.data(),
                                   static_cast<std::size_t>(result.ptr - scientific.data()));
    const std::size_t exponent_at = written.find('e');
    std::string_view mantissa = written;
    mantissa.remove_suffix(written.size() - exponent_at);
    std::string_view exponent_text = written;
    exponent_text.remove_prefix(exponent_at + 1);
    if (exponent_text.front() == '+') {
        exponent_text.remove_prefix(1);
    }
    int exponent = 0;
    std::from_chars(exponent_text.begin(), exponent_text.end(), exponent);
    std::array<char, kNumberChars> digits{};
    std::size_t ndigits = 0;
    for (const char character : mantissa) {
        if (character != '.') {
            digits[ndigits++] = character;
        }
    }
    // The decimal point stands after the first `decpt` digits.
    const int decpt = exponent + 1;
    const std::string_view all(digits.data(), ndigits);
    if (decpt <= kExponentFormUpTo || decpt >= kExponentFormFrom) {
        std::string_view rest = all;
        rest.remove_prefix(1);
        *end++ = all.front();
        if (!rest.empty()) {
            *end++ = '.';
            end = copy_text(end, rest);
        }
        *end++ = 'e';
        *end++ = exponent < 0 ? '-' : '+';
        const int magnitude = exponent < 0 ? -exponent : exponent;
        if (magnitude < kTwoDigitExponent) {
            *end++ = '0';
        }
        end = std::to_chars(end, out.end(), magnitude).ptr;
    } else if (decpt <= 0) {
        end = copy_text(end, "0.");
        end = fill(end, static_cast<std::size_t>(-decpt), '0');
        end = copy_text(end, all);
    } else if (std::cmp_less(decpt, ndigits)) {
        std::string_view whole = all;
        whole.remove_suffix(ndigits - static_cast<std::size_t>(decpt));
        std::string_view fraction = all;
        fraction.remove_prefix(static_cast<std::size_t>(decpt));
        end = copy_text(end, whole);
        *end++ = '.';
        end = copy_text(end, fraction);
    } else {
        end = copy_text(end, all);
        end = fill(end, static_cast<std::size_t>(decpt) - ndigits, '0');
        end = copy_text(end, ".0");
    }
    return static_cast<std::size_t>(end - out.data());
}

std::size_t number_repr(PyObject *value, NumberChars &out) noexcept {
    if (PyLong_CheckExact(value)) {
        long long number = 0;
        return compat::small_int(value, &number) ? integer_repr(number, out) : 0;
    }
    if (PyFloat_CheckExact(value)) {
        return double_repr(PyFloat_AS_DOUBLE(value), out);
    }
    return 0;
}

Shown Shown::of(PyObject *value, Ref (*convert)(PyObject *)) {
    Shown shown;
    shown.size_ = number_repr(value, shown.chars_);
    if (shown.size_ == 0) {
        shown.str_ = convert(value);
    }
    return shown;
}

Shown Shown::formatted(PyObject *value) {
    return of(value, [](PyObject *object) { return fygp::formatted(object); });
}

Shown Shown::str(PyObject *value) {
    return of(value, [](PyObject *object) { return Ref::steal(PyObject_Str(object)); });
}

} // namespace fygp
