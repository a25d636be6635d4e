// Generators of the placement lines of one instance: rotation, mirror and
// move. Every placement attribute is read afresh where it is used, and every
// sibling function is found by module-global lookup just before its argument
// is read and it is called.
#include "function.hpp"
#include "functions.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "text.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace fygp {
namespace {

constexpr Piece kIndent = lit("    ");

Ref read(PyObject *placement, PyObject *name) {
    return Ref::steal(PyObject_GetAttr(placement, name));
}

// Calls `function` with the arguments, positionally; the free slot in front
// lets bound methods prepend their instance without a copy.
template <typename... Args> Ref call_with(PyObject *function, Args... args) {
    std::array<PyObject *, sizeof...(args) + 1> argv = {nullptr, args...};
    return Ref::steal(
        call(function, argv.data() + 1, sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET));
}

// The interpreter's truth test, with the common singletons decided inline.
int truth(PyObject *value) {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

// Looks up the sibling `name`, then reads `attr` and calls the sibling with
// the arguments that `with` makes of the attribute's value.
template <typename With>
Ref call_sibling(PyObject *name, PyObject *placement, PyObject *attr, With with) {
    const Ref function = lookup_global(name);
    if (!function) {
        return {};
    }
    const Ref value = read(placement, attr);
    if (!value) {
        return {};
    }
    return with(function.get(), value.get());
}

PyObject *list_of(std::span<Ref> lines) {
    PyObject *list = PyList_New(static_cast<Py_ssize_t>(lines.size()));
    if (list == nullptr) {
        return nullptr;
    }
    Py_ssize_t index = 0;
    for (Ref &line : lines) {
        PyList_SET_ITEM(list, index++, line.release());
    }
    return list;
}

PyObject *one_line(Ref line) { return line ? list_of(std::span(&line, 1)) : nullptr; }

// Equality of a rotation with the integer 0: exact ints and floats by value,
// anything else by its own comparison.
int equals_zero(PyObject *value) {
    if (PyLong_CheckExact(value)) {
        return _PyLong_Sign(value) == 0 ? 1 : 0;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value) == 0.0 ? 1 : 0;
    }
    const Ref result = Ref::steal(PyObject_RichCompare(value, names::zero, Py_EQ));
    return result ? truth(result.get()) : -1;
}

// Reads the attribute and takes its truth value: -1 on error.
int read_truth(PyObject *placement, PyObject *name) {
    const Ref value = read(placement, name);
    return value ? truth(value.get()) : -1;
}

// Reads the attribute and tests it against None: -1 on error.
int read_is_set(PyObject *placement, PyObject *name) {
    const Ref value = read(placement, name);
    if (!value) {
        return -1;
    }
    return value.get() != Py_None ? 1 : 0;
}

// Formatted text of the attribute's value, read afresh.
Ref read_formatted(PyObject *placement, PyObject *name) {
    const Ref value = read(placement, name);
    return value ? Ref::steal(formatted(value.get())) : Ref();
}

constexpr int kRotationLine = __LINE__ + 1;
PyObject *rotation_code(PyObject *const *args) {
    PyObject *inst = args[0];
    PyObject *placement = args[1];
    const int rotated = read_truth(placement, names::rotation);
    if (rotated <= 0) {
        return rotated < 0 ? nullptr : PyList_New(0);
    }
    const Ref rotation = read(placement, names::rotation);
    const int zero = rotation ? equals_zero(rotation.get()) : -1;
    if (zero != 0) {
        return zero < 0 ? nullptr : PyList_New(0);
    }
    const int has_port = read_truth(placement, names::port);
    if (has_port < 0) {
        return nullptr;
    }
    if (has_port == 0) {
        const Ref angle = read_formatted(placement, names::rotation);
        if (!angle) {
            return nullptr;
        }
        return one_line(
            Ref::steal(join({kIndent, text(inst), lit(".rotate("), text(angle.get()), lit(")")})));
    }
    const Ref center_code = call_sibling(
        names::get_anchor_point_code, placement, names::port,
        [inst](PyObject *func, PyObject *port) { return call_with(func, inst, port); });
    if (!center_code) {
        return nullptr;
    }
    const Ref angle = read_formatted(placement, names::rotation);
    const Ref center = angle ? Ref::steal(formatted(center_code.get())) : Ref();
    if (!center) {
        return nullptr;
    }
    return one_line(Ref::steal(join({kIndent, text(inst), lit(".rotate("), text(angle.get()),
                                     lit(", center="), text(center.get()), lit(")")})));
}

// Twice the rotation as code text: the product itself for an exact int or
// float, otherwise an expression that doubles the rotation's own text.
Ref doubled_angle(PyObject *rotation) {
    if (PyLong_CheckExact(rotation) || PyFloat_CheckExact(rotation)) {
        const Ref product = Ref::steal(PyNumber_Multiply(names::two, rotation));
        return product ? Ref::steal(formatted(product.get())) : Ref();
    }
    const Ref angle = Ref::steal(formatted(rotation));
    return angle ? Ref::steal(join({lit("2 * ("), text(angle.get()), lit(")")})) : Ref();
}

// A mirror in the instance's own frame, reflecting before the rotation.
// mirror_y() reflects in the parent's frame, after the rotation line's
// rotate(a), which leaves the instance at -a; rotating by 2a brings it back
// to a, reflected. Without a rotation the two frames coincide.
PyObject *mirror_in_own_frame(PyObject *inst, PyObject *placement) {
    Ref mirror_line = Ref::steal(join({kIndent, text(inst), lit(".mirror_y()")}));
    if (!mirror_line) {
        return nullptr;
    }
    const int rotated = read_truth(placement, names::rotation);
    if (rotated <= 0) {
        return rotated < 0 ? nullptr : one_line(std::move(mirror_line));
    }
    const Ref rotation = read(placement, names::rotation);
    const int zero = rotation ? equals_zero(rotation.get()) : -1;
    if (zero != 0) {
        return zero < 0 ? nullptr : one_line(std::move(mirror_line));
    }
    const Ref angle = read(placement, names::rotation);
    const Ref doubled = angle ? doubled_angle(angle.get()) : Ref();
    if (!doubled) {
        return nullptr;
    }
    std::array lines = {std::move(mirror_line),
                        Ref::steal(join({kIndent, text(inst), lit(".rotate("),
                                         text(doubled.get()), lit(")")}))};
    return lines[1] ? list_of(lines) : nullptr;
}

constexpr int kMirrorLine = __LINE__ + 1;
PyObject *mirror_code(PyObject *const *args) {
    PyObject *inst = args[0];
    PyObject *placement = args[1];
    const int mirrored = read_truth(placement, names::mirror);
    if (mirrored <= 0) {
        return mirrored < 0 ? nullptr : PyList_New(0);
    }
    Ref mirror = read(placement, names::mirror);
    if (!mirror) {
        return nullptr;
    }
    if (mirror.get() == Py_True) {
        const int has_port = read_truth(placement, names::port);
        if (has_port < 0) {
            return nullptr;
        }
        if (has_port == 0) {
            return mirror_in_own_frame(inst, placement);
        }
        const Ref anchor_x = call_sibling(names::get_anchor_value_code, placement, names::port,
                                          [inst](PyObject *func, PyObject *port) {
                                              return call_with(func, inst, port, names::x);
                                          });
        const Ref x_text = anchor_x ? Ref::steal(formatted(anchor_x.get())) : Ref();
        if (!x_text) {
            return nullptr;
        }
        return one_line(Ref::steal(
            join({kIndent, text(inst), lit(".dmirror_x(x="), text(x_text.get()), lit(")")})));
    }
    mirror = read(placement, names::mirror);
    if (!mirror) {
        return nullptr;
    }
    if (!PyUnicode_Check(mirror.get())) {
        // Any other true value mirrors about the instance's own x; the value
        // itself is not written.
        return one_line(
            Ref::steal(join({kIndent, text(inst), lit(".dmirror_x(x="), text(inst), lit(".x)")})));
    }
    mirror = Ref();
    const Ref port =
        call_sibling(names::format_value, placement, names::mirror,
                     [](PyObject *func, PyObject *value) { return call_with(func, value); });
    const Ref port_text = port ? Ref::steal(formatted(port.get())) : Ref();
    if (!port_text) {
        return nullptr;
    }
    // The port's x expression and the line around it are written in one go.
    return one_line(Ref::steal(join({kIndent, text(inst), lit(".dmirror_x("), text(inst),
                                     lit(".ports["), text(port_text.get()), lit("].x)")})));
}

// One term of a shift expression: a literal prefix, an optional value (a
// piece of text, or whatever a rebound position helper returned) and a
// literal suffix.
struct Term {
    std::string_view prefix;
    Ref value;
    std::string_view suffix;
};

// The terms of one shift expression, in order.
struct Terms {
    std::array<Term, 3> items;
    int count = 0;

    void add(std::string_view prefix, Ref value = {}, std::string_view suffix = {}) {
        items[count++] = Term{.prefix = prefix, .value = std::move(value), .suffix = suffix};
    }
};

// What differs between the x and the y axis of the move code.
struct Axis {
    PyObject *position, *low, *high; // attribute names: x, xmin, xmax
    PyObject *letter;                // coordinate letter passed to the helper
    std::string_view low_target, low_offset, low_edge;
    std::string_view high_target, high_offset, high_edge;
    std::string_view offset;
};

// Up to two edge-alignment lines per axis and the move line.
constexpr std::size_t kMaxMoveLines = 5;

// The lines of a move call, in order.
struct Lines {
    std::array<Ref, kMaxMoveLines> items;
    Py_ssize_t count = 0;

    void add(Ref line) { items[static_cast<std::size_t>(count++)] = std::move(line); }
};

Ref position_text(PyObject *placement, PyObject *attr, PyObject *letter) {
    return call_sibling(
        names::generate_position_code, placement, attr,
        [letter](PyObject *func, PyObject *value) { return call_with(func, value, letter); });
}

// The edge alignment of one axis on its low or its high edge: the target and
// the offset line, and the offset variable as the term. Returns -1 on error.
int add_edge(PyObject *inst, PyObject *placement, const Axis &axis, bool low, Terms &terms,
             Lines &lines) {
    const Ref position = position_text(placement, low ? axis.low : axis.high, axis.letter);
    const Ref target = position ? Ref::steal(formatted(position.get())) : Ref();
    if (!target) {
        return -1;
    }
    Ref target_line =
        Ref::steal(join({lit(low ? axis.low_target : axis.high_target), text(target.get())}));
    if (!target_line) {
        return -1;
    }
    Ref offset_line = Ref::steal(join({lit(low ? axis.low_offset : axis.high_offset), text(inst),
                                       lit(low ? axis.low_edge : axis.high_edge)}));
    if (!offset_line) {
        return -1;
    }
    lines.add(std::move(target_line));
    lines.add(std::move(offset_line));
    terms.add(axis.offset);
    return 0;
}

// The position term of one axis: an absolute position, an edge alignment on
// the first edge that is set (low before high) or nothing. Returns -1 on error.
int add_position(PyObject *inst, PyObject *placement, const Axis &axis, Terms &terms,
                 Lines &lines) {
    int set = read_is_set(placement, axis.position);
    if (set != 0) {
        if (set < 0) {
            return -1;
        }
        Ref position = position_text(placement, axis.position, axis.letter);
        if (!position) {
            return -1;
        }
        terms.add({}, std::move(position));
        return 0;
    }
    for (const bool low : {true, false}) {
        set = read_is_set(placement, low ? axis.low : axis.high);
        if (set != 0) {
            return set < 0 ? -1 : add_edge(inst, placement, axis, low, terms, lines);
        }
    }
    return 0;
}

// The shift term of one axis: the str text of `dx` or `dy` when it is set.
int add_shift(PyObject *placement, PyObject *attr, Terms &terms) {
    const int set = read_is_set(placement, attr);
    if (set <= 0) {
        return set;
    }
    const Ref shift = read(placement, attr);
    Ref shift_text = shift ? Ref::steal(PyObject_Str(shift.get())) : Ref();
    if (!shift_text) {
        return -1;
    }
    terms.add({}, std::move(shift_text));
    return 0;
}

// The pieces of the move line: the head and the tail, and two expressions of
// up to three terms (separator, prefix, value and suffix each), with room to
// spare.
constexpr std::size_t kMaxMovePieces = 32;
using MovePieces = std::array<Piece, kMaxMovePieces>;

// Adds the pieces of `terms` joined by " + ", or "0" when there is none. A
// term value that is not a str fails as str.join does.
int add_expression(const Terms &terms, MovePieces &pieces, std::size_t &count) {
    if (terms.count == 0) {
        pieces[count++] = lit("0");
        return 0;
    }
    for (int i = 0; i < terms.count; ++i) {
        const Term &term = terms.items[static_cast<std::size_t>(i)];
        if (i > 0) {
            pieces[count++] = lit(" + ");
        }
        if (!term.prefix.empty()) {
            pieces[count++] = lit(term.prefix);
        }
        if (term.value) {
            PyObject *value = term.value.get();
            if (!PyUnicode_Check(value)) {
                PyErr_Format(PyExc_TypeError,
                             "sequence item %zd: expected str instance, %.80s found",
                             static_cast<Py_ssize_t>(i), Py_TYPE(value)->tp_name);
                return -1;
            }
            pieces[count++] = text(value);
        }
        if (!term.suffix.empty()) {
            pieces[count++] = lit(term.suffix);
        }
    }
    return 0;
}

constexpr std::string_view kXOffset = "_x_offset";
constexpr std::string_view kYOffset = "_y_offset";

constexpr int kMoveLine = __LINE__ + 1;
PyObject *move_code(PyObject *const *args) {
    PyObject *inst = args[0];
    PyObject *placement = args[1];
    const Axis x_axis = {.position = names::x,
                         .low = names::xmin,
                         .high = names::xmax,
                         .letter = names::x,
                         .low_target = "    _target_xmin = ",
                         .low_offset = "    _x_offset = _target_xmin - ",
                         .low_edge = ".xmin",
                         .high_target = "    _target_xmax = ",
                         .high_offset = "    _x_offset = _target_xmax - ",
                         .high_edge = ".xmax",
                         .offset = kXOffset};
    const Axis y_axis = {.position = names::y,
                         .low = names::ymin,
                         .high = names::ymax,
                         .letter = names::y,
                         .low_target = "    _target_ymin = ",
                         .low_offset = "    _y_offset = _target_ymin - ",
                         .low_edge = ".ymin",
                         .high_target = "    _target_ymax = ",
                         .high_offset = "    _y_offset = _target_ymax - ",
                         .high_edge = ".ymax",
                         .offset = kYOffset};
    Lines lines;
    Terms x_terms;
    Terms y_terms;

    const int has_port = read_truth(placement, names::port);
    if (has_port < 0) {
        return nullptr;
    }
    if (has_port != 0) {
        const Ref anchor_code = call_sibling(
            names::get_anchor_point_code, placement, names::port,
            [inst](PyObject *func, PyObject *port) { return call_with(func, inst, port); });
        if (!anchor_code) {
            return nullptr;
        }
        // The anchor's formatted text is made once for each term.
        Ref x_anchor = Ref::steal(formatted(anchor_code.get()));
        if (!x_anchor) {
            return nullptr;
        }
        x_terms.add("-", std::move(x_anchor), "[0]");
        Ref y_anchor = Ref::steal(formatted(anchor_code.get()));
        if (!y_anchor) {
            return nullptr;
        }
        y_terms.add("-", std::move(y_anchor), "[1]");
    }
    if (add_position(inst, placement, x_axis, x_terms, lines) < 0 ||
        add_position(inst, placement, y_axis, y_terms, lines) < 0 ||
        add_shift(placement, names::dx, x_terms) < 0 ||
        add_shift(placement, names::dy, y_terms) < 0) {
        return nullptr;
    }
    if (x_terms.count > 0 || y_terms.count > 0) {
        MovePieces pieces;
        std::size_t count = 0;
        pieces[count++] = kIndent;
        pieces[count++] = text(inst);
        pieces[count++] = lit(".move((");
        if (add_expression(x_terms, pieces, count) < 0) {
            return nullptr;
        }
        pieces[count++] = lit(", ");
        if (add_expression(y_terms, pieces, count) < 0) {
            return nullptr;
        }
        pieces[count++] = lit("))");
        Ref move_line = Ref::steal(join(std::span<const Piece>(pieces).first(count)));
        if (!move_line) {
            return nullptr;
        }
        lines.add(std::move(move_line));
    }
    return list_of(std::span(lines.items).first(static_cast<std::size_t>(lines.count)));
}

} // namespace

FunctionDef generate_rotation_code_def = {
    .name = "_generate_rotation_code",
    .doc = "_generate_rotation_code(str inst_name: str, placement: Placement) -> list[str]\n\n"
           "Generate rotation code lines.",
    .nparams = 2,
    .params = {"inst_name", "placement"},
    .annotations = {"str", "Placement"},
    .return_annotation = "list[str]",
    .exact_str = str_param(0),
    .body = rotation_code,
    .file = "core/generators.cpp",
    .line = kRotationLine,
};

FunctionDef generate_mirror_code_def = {
    .name = "_generate_mirror_code",
    .doc = "_generate_mirror_code(str inst_name: str, placement: Placement) -> list[str]\n\n"
           "Generate mirror code lines matching from_yaml.py behaviour.",
    .nparams = 2,
    .params = {"inst_name", "placement"},
    .annotations = {"str", "Placement"},
    .return_annotation = "list[str]",
    .exact_str = str_param(0),
    .body = mirror_code,
    .file = "core/generators.cpp",
    .line = kMirrorLine,
};

FunctionDef generate_move_code_def = {
    .name = "_generate_move_code",
    .doc = "_generate_move_code(str inst_name: str, placement: Placement) -> list[str]\n\n"
           "Generate position/move code lines.",
    .nparams = 2,
    .params = {"inst_name", "placement"},
    .annotations = {"str", "Placement"},
    .return_annotation = "list[str]",
    .exact_str = str_param(0),
    .body = move_code,
    .file = "core/generators.cpp",
    .line = kMoveLine,
};

} // namespace fygp
