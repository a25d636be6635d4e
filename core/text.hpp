// Text building shared by the generators: the formatted text of a value (what
// an f-string field makes of it), its str text, and joining pieces into one
// new str with a single allocation.
#pragma once

#include "ref.hpp"

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string_view>

namespace fygp {

// One piece of a joined text: either an ASCII literal or the contents of a
// str object, which the caller keeps alive until the join returns.
struct Piece {
    const void *data;
    Py_ssize_t length;
    int kind;
    Py_UCS4 maxchar;
};

// The largest code point of ASCII, the widest character a literal piece has.
inline constexpr Py_UCS4 kMaxAscii = 0x7f;

// An ASCII literal piece.
constexpr Piece lit(std::string_view literal) noexcept {
    return {.data = literal.data(),
            .length = static_cast<Py_ssize_t>(literal.size()),
            .kind = PyUnicode_1BYTE_KIND,
            .maxchar = kMaxAscii};
}

// The characters of a str (exact or subclass).
inline Piece text(PyObject *str) noexcept {
    return {.data = PyUnicode_DATA(str),
            .length = PyUnicode_GET_LENGTH(str),
            .kind = static_cast<int>(PyUnicode_KIND(str)),
            .maxchar = PyUnicode_MAX_CHAR_VALUE(str)};
}

// A piece that stands for a text that could not be made: the join it goes
// into fails with the exception already set.
inline constexpr Piece kMissing = {.data = nullptr, .length = -1, .kind = 0, .maxchar = 0};

// The characters of a str held by `str`, or the missing piece when `str` is
// null. The Ref must outlive the join, as a temporary in the same full
// expression does.
inline Piece text(const Ref &str) noexcept { return str ? text(str.get()) : kMissing; }

// The pieces concatenated in order, as one new str allocated once at the
// widest character width among them; null when a piece is missing.
[[nodiscard]] Ref join(std::span<const Piece> pieces);
[[nodiscard]] inline Ref join(std::initializer_list<Piece> pieces) {
    return join(std::span<const Piece>(pieces.begin(), pieces.size()));
}

// The text that the f-string field `{value}` makes of a value.
[[nodiscard]] Ref formatted(PyObject *value);
// The same for a value that may be null (an error pending): null then.
[[nodiscard]] inline Ref formatted(const Ref &value) {
    return value ? formatted(value.get()) : Ref();
}

// Writes repr() of `value` into `out` when it is an exact int held in one
// digit of the interpreter's (|value| < 2**30) or an exact float, and returns
// the number of characters; returns 0, writing nothing, for any other object.
inline constexpr std::size_t kNumberChars = 32;
using NumberChars = std::array<char, kNumberChars>;
std::size_t number_repr(PyObject *value, NumberChars &out) noexcept;

// The same for a C integer or double.
std::size_t integer_repr(long long value, NumberChars &out) noexcept;
std::size_t double_repr(double value, NumberChars &out) noexcept;

// The text of one value as a piece of a joined line. Such an int or an exact
// float is written straight into the object's own characters (its formatted text
// and its str text are both its repr), anything else is converted into a str
// that the object holds. Not to be moved once its piece is taken.
class Shown {
  public:
    // The formatted text of `value`, as an f-string field makes it.
    static Shown formatted(PyObject *value);
    // The str text of `value`, as str() makes it.
    static Shown str(PyObject *value);

    explicit operator bool() const noexcept { return size_ > 0 || str_; }
    // The characters, or the missing piece when the conversion failed.
    [[nodiscard]] Piece piece() const noexcept {
        if (size_ > 0) {
            return lit(std::string_view(chars_.data(), size_));
        }
        return text(str_);
    }

  private:
    // Writes a number itself, or converts any other value by `convert`.
    static Shown of(PyObject *value, Ref (*convert)(PyObject *));

    Ref str_;
    NumberChars chars_{};
    std::size_t size_ = 0;
};

} // namespace fygp
