// Generators of the placement lines of one instance: rotation, mirror and
// move. Every placement attribute is read afresh where it is used, and every
// sibling function is found by module-global lookup just before its argument
// is read and it is called. Above each generator, the lines it writes are
// sketched in Python: `p` is the placement record, and a sibling named there
// is the one the module's globals hold at that moment.
#include "compat.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "lines.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"
#include "text.hpp"
#include "truth.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

namespace fygp {
namespace {

constexpr const char *kFile = "core/generators.cpp";
constexpr Piece kIndent = lit("    ");

Ref read_attribute(PyObject *placement, PyObject *name) {
    return Ref::steal(PyObject_GetAttr(placement, name));
}

// Calls the sibling `function` with the arguments, positionally; the free
// slot in front lets bound methods prepend their instance without a copy.
template <typename... Args> Ref call_with(PyObject *function, Args... args) {
    std::array<PyObject *, sizeof...(args) + 1> argv = {nullptr, args...};
    return call_sibling(function, argv.data() + 1,
                        sizeof...(args) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// Looks up the sibling `name`, then reads `attr` and calls the sibling with
// the arguments that `with` makes of the attribute's value.
template <typename With>
Ref call_with_attribute(PyObject *name, PyObject *placement, PyObject *attr, With with) {
    const Ref function = lookup_global(name);
    if (!function) {
        return {};
    }
    const Ref value = read_attribute(placement, attr);
    if (!value) {
        return {};
    }
    return with(function.get(), value.get());
}

// A list of at most N items, filled in order. Adding one more than there is
// room for fails with SystemError instead of writing past the end.
template <typename T, std::size_t N> class Bounded {
  public:
    int add(T item) {
        if (count_ == N) {
            PyErr_SetString(PyExc_SystemError, "placement code has more parts than room for them");
            return -1;
        }
        items_[count_++] = std::move(item);
        return 0;
    }
    [[nodiscard]] std::span<T> filled() noexcept { return std::span(items_).first(count_); }
    [[nodiscard]] std::span<const T> filled() const noexcept {
        return std::span(items_).first(count_);
    }

  private:
    std::array<T, N> items_{};
    std::size_t count_ = 0;
};

// Equality of a rotation with the integer 0: exact ints and floats by value,
// anything else by its own comparison.
int equals_zero(PyObject *value) {
    if (PyLong_CheckExact(value)) {
        return compat::int_is_zero(value) ? 1 : 0;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value) == 0.0 ? 1 : 0;
    }
    const Ref result = Ref::steal(PyObject_RichCompare(value, names::zero, Py_EQ));
    return result ? truth(result.get()) : -1;
}

// Reads the attribute and takes its truth value: -1 on error.
int read_truth(PyObject *placement, PyObject *name) {
    const Ref value = read_attribute(placement, name);
    return value ? truth(value.get()) : -1;
}

// Reads the attribute and tests it against None: -1 on error.
int read_is_set(PyObject *placement, PyObject *name) {
    const Ref value = read_attribute(placement, name);
    if (!value) {
        return -1;
    }
    return value.get() != Py_None ? 1 : 0;
}

// `not (not p.rotation or p.rotation == 0)`, reading the rotation twice: 1
// when rotated, 0 when not, -1 on error.
int is_rotated(PyObject *placement) {
    const int rotated = read_truth(placement, names::rotation);
    if (rotated <= 0) {
        return rotated;
    }
    const Ref rotation = read_attribute(placement, names::rotation);
    const int zero = rotation ? equals_zero(rotation.get()) : -1;
    return zero < 0 ? -1 : 1 - zero;
}

// The rotate line with the rotation read afresh, about `center_code` when it
// is given. Out of line, so that the generator's own frame, which rebound
// helpers can re-enter, does not hold the line's pieces.
[[gnu::noinline]] int add_rotate_line(PyObject *inst, PyObject *placement, PyObject *center_code,
                                      Lines &out) {
    const Ref rotation = read_attribute(placement, names::rotation);
    const Shown angle = rotation ? Shown::formatted(rotation.get()) : Shown();
    if (center_code == nullptr) {
        return out.add(join({kIndent, text(inst), lit(".rotate("), angle.piece(), lit(")")}));
    }
    const Ref center = angle ? formatted(center_code) : Ref();
    return out.add(join({kIndent, text(inst), lit(".rotate("), angle.piece(), lit(", center="),
                         text(center), lit(")")}));
}

// if not p.rotation or p.rotation == 0:
//     return []
// if p.port:
//     center_code = _get_anchor_point_code(inst_name, p.port)
//     return [f"    {inst_name}.rotate({p.rotation}, center={center_code})"]
// return [f"    {inst_name}.rotate({p.rotation})"]
constexpr int kRotationLine = __LINE__ + 1;
int rotation_lines(PyObject *inst, PyObject *placement, Lines &out) {
    const int rotated = is_rotated(placement);
    if (rotated <= 0) {
        return rotated;
    }
    const int has_port = read_truth(placement, names::port);
    if (has_port <= 0) {
        return has_port < 0 ? -1 : add_rotate_line(inst, placement, nullptr, out);
    }
    const Ref center_code = call_with_attribute(
        names::get_anchor_point_code, placement, names::port,
        [inst](PyObject *func, PyObject *port) { return call_with(func, inst, port); });
    return center_code ? add_rotate_line(inst, placement, center_code.get(), out) : -1;
}

// if not p.mirror:
//     return []
// if p.mirror is True:
//     if p.port:
//         ax = _get_anchor_value_code(inst_name, p.port, "x")
//         return [f"    {inst_name}.dmirror_x(x={ax})"]
//     # The builder multiplies the instance's transform on the right by the
//     # reflection across the instance's own x axis, whatever the transform
//     # already is: an instance placed a second time starts from one that is
//     # not the identity. The line makes that product itself. __class__, not
//     # type(): the generated function needs no name besides the instance's,
//     # and an instance may be called `type`.
//     trans = f"{inst_name}.dcplx_trans"
//     return [f"    {trans} *= {trans}.__class__(1, 0, True, 0, 0)"]
// if issubclass(type(p.mirror), str):
//     port_x = f"{inst_name}.ports[{_format_value(p.mirror)}].x"
//     return [f"    {inst_name}.dmirror_x({port_x})"]
// return [f"    {inst_name}.dmirror_x(x={inst_name}.x)"]
constexpr int kMirrorLine = __LINE__ + 1;
int mirror_lines(PyObject *inst, PyObject *placement, Lines &out) {
    const int mirrored = read_truth(placement, names::mirror);
    if (mirrored <= 0) {
        return mirrored;
    }
    Ref mirror = read_attribute(placement, names::mirror);
    if (!mirror) {
        return -1;
    }
    if (mirror.get() == Py_True) {
        const int has_port = read_truth(placement, names::port);
        if (has_port < 0) {
            return -1;
        }
        if (has_port != 0) {
            const Ref anchor_x =
                call_with_attribute(names::get_anchor_value_code, placement, names::port,
                                    [inst](PyObject *func, PyObject *port) {
                                        return call_with(func, inst, port, names::x);
                                    });
            return out.add(join(
                {kIndent, text(inst), lit(".dmirror_x(x="), text(formatted(anchor_x)), lit(")")}));
        }
        return out.add(join({kIndent, text(inst), lit(".dcplx_trans *= "), text(inst),
                             lit(".dcplx_trans.__class__(1, 0, True, 0, 0)")}));
    }
    mirror = read_attribute(placement, names::mirror);
    if (!mirror) {
        return -1;
    }
    if (!PyUnicode_Check(mirror.get())) {
        // Any other true value mirrors about the instance's own x; the value
        // itself is not written.
        return out.add(join({kIndent, text(inst), lit(".dmirror_x(x="), text(inst), lit(".x)")}));
    }
    mirror = Ref();
    const Ref port =
        call_with_attribute(names::format_value, placement, names::mirror,
                            [](PyObject *func, PyObject *value) { return call_with(func, value); });
    // The port's x expression and the line around it are written in one go.
    return out.add(join({kIndent, text(inst), lit(".dmirror_x("), text(inst), lit(".ports["),
                         text(formatted(port)), lit("].x)")}));
}

// One term of a shift expression: a literal prefix, an optional value and a
// literal suffix. The value is a helper's text, or whatever a rebound
// position helper returned, which must be a str by the time the line is
// joined.
struct Term {
    std::string_view prefix;
    Ref value;
    std::string_view suffix;
};

// A term that is only a literal, and one that is a helper's result.
Term literal_term(std::string_view literal) {
    return {.prefix = literal, .value = {}, .suffix = {}};
}
Term value_term(Ref value) { return {.prefix = {}, .value = std::move(value), .suffix = {}}; }

// The terms of one axis's shift expression: the anchor and the position,
// then the str text of the shift, which always comes last.
struct Terms {
    static constexpr std::size_t kMaxTerms = 2;
    Bounded<Term, kMaxTerms> terms;
    Shown shift;

    [[nodiscard]] bool empty() const noexcept { return terms.filled().empty() && !shift; }
};

// One edge of an axis that the instance can be aligned on, and the two lines
// the alignment writes: the target, then the offset of the edge from it.
struct Edge {
    PyObject *const *attr;   // xmin
    std::string_view target; // "    _target_xmin = "
    std::string_view offset; // "    _x_offset = _target_xmin - "
    std::string_view edge;   // ".xmin"
};

// What differs between the x and the y axis of the move code.
struct Axis {
    PyObject *const *position; // x: the absolute position
    PyObject *const *letter;   // "x": the coordinate passed to the position helper
    std::string_view anchor;   // "[0]": the anchor point's coordinate
    std::array<Edge, 2> edges; // xmin, then xmax
    std::string_view offset;   // "_x_offset": the term an edge alignment adds
    PyObject *const *shift;    // dx
};

constexpr std::array kAxes = {
    Axis{.position = &names::x,
         .letter = &names::x,
         .anchor = "[0]",
         .edges = {Edge{.attr = &names::xmin,
                        .target = "    _target_xmin = ",
                        .offset = "    _x_offset = _target_xmin - ",
                        .edge = ".xmin"},
                   Edge{.attr = &names::xmax,
                        .target = "    _target_xmax = ",
                        .offset = "    _x_offset = _target_xmax - ",
                        .edge = ".xmax"}},
         .offset = "_x_offset",
         .shift = &names::dx},
    Axis{.position = &names::y,
         .letter = &names::y,
         .anchor = "[1]",
         .edges = {Edge{.attr = &names::ymin,
                        .target = "    _target_ymin = ",
                        .offset = "    _y_offset = _target_ymin - ",
                        .edge = ".ymin"},
                   Edge{.attr = &names::ymax,
                        .target = "    _target_ymax = ",
                        .offset = "    _y_offset = _target_ymax - ",
                        .edge = ".ymax"}},
         .offset = "_y_offset",
         .shift = &names::dy},
};

Ref position_text(PyObject *placement, PyObject *attr, PyObject *letter) {
    return call_with_attribute(
        names::generate_position_code, placement, attr,
        [letter](PyObject *func, PyObject *value) { return call_with(func, value, letter); });
}

// The alignment on `edge`: its target and offset lines, and the offset
// variable as the term. Returns -1 on error.
int add_edge(PyObject *inst, PyObject *placement, const Axis &axis, const Edge &edge, Terms &terms,
             Lines &out) {
    if (out.add(join({lit(edge.target),
                      text(formatted(position_text(placement, *edge.attr, *axis.letter)))})) < 0 ||
        out.add(join({lit(edge.offset), text(inst), lit(edge.edge)})) < 0) {
        return -1;
    }
    return terms.terms.add(literal_term(axis.offset));
}

// The position term of one axis: an absolute position, an alignment on the
// edge that is set, or nothing (the refusal of clashing positions has let at
// most one of them through). Returns -1 on error.
int add_position(PyObject *inst, PyObject *placement, const Axis &axis, Terms &terms, Lines &out) {
    int set = read_is_set(placement, *axis.position);
    if (set != 0) {
        if (set < 0) {
            return -1;
        }
        Ref position = position_text(placement, *axis.position, *axis.letter);
        return position ? terms.terms.add(value_term(std::move(position))) : -1;
    }
    for (const Edge &edge : axis.edges) {
        set = read_is_set(placement, *edge.attr);
        if (set != 0) {
            return set < 0 ? -1 : add_edge(inst, placement, axis, edge, terms, out);
        }
    }
    return 0;
}

// The shift term of one axis: the str text of `dx` or `dy` when it is set.
int add_shift(PyObject *placement, const Axis &axis, Terms &terms) {
    const int set = read_is_set(placement, *axis.shift);
    if (set <= 0) {
        return set;
    }
    const Ref shift = read_attribute(placement, *axis.shift);
    if (!shift) {
        return -1;
    }
    terms.shift = Shown::str(shift.get());
    return terms.shift ? 0 : -1;
}

// The pieces of the move line: room for the head, the tail and two
// expressions of up to three terms (separator, prefix, value and suffix each).
constexpr std::size_t kMaxMovePieces = 32;
using MovePieces = Bounded<Piece, kMaxMovePieces>;

// Adds the pieces of `terms` joined by " + ", or "0" when there is none. A
// term value that is not a str fails as str.join does.
int add_expression(const Terms &terms, MovePieces &pieces) {
    if (terms.empty()) {
        return pieces.add(lit("0"));
    }
    const std::span<const Term> filled = terms.terms.filled();
    for (std::size_t i = 0; i < filled.size(); ++i) {
        const Term &term = filled[i];
        if (i > 0 && pieces.add(lit(" + ")) < 0) {
            return -1;
        }
        if (!term.prefix.empty() && pieces.add(lit(term.prefix)) < 0) {
            return -1;
        }
        if (term.value) {
            PyObject *value = term.value.get();
            if (!PyUnicode_Check(value)) {
                PyErr_Format(PyExc_TypeError,
                             "sequence item %zd: expected str instance, %.80s found",
                             static_cast<Py_ssize_t>(i), Py_TYPE(value)->tp_name);
                return -1;
            }
            if (pieces.add(text(value)) < 0) {
                return -1;
            }
        }
        if (!term.suffix.empty() && pieces.add(lit(term.suffix)) < 0) {
            return -1;
        }
    }
    if (terms.shift &&
        ((!filled.empty() && pieces.add(lit(" + ")) < 0) || pieces.add(terms.shift.piece()) < 0)) {
        return -1;
    }
    return 0;
}

// The move line, from the terms of both axes. Kept out of line: its pieces
// take room on the stack that the generator's own frame, which can be
// re-entered through rebound helpers, should not hold.
[[gnu::noinline]] Ref move_line(PyObject *inst, const Terms &x_terms, const Terms &y_terms) {
    MovePieces pieces;
    if (pieces.add(kIndent) < 0 || pieces.add(text(inst)) < 0 || pieces.add(lit(".move((")) < 0 ||
        add_expression(x_terms, pieces) < 0 || pieces.add(lit(", ")) < 0 ||
        add_expression(y_terms, pieces) < 0 || pieces.add(lit("))")) < 0) {
        return {};
    }
    return join(pieces.filled());
}

// named = names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]
// message = f"{inst_name}: a placement with {subject} cannot also set {named}"
// return [f"    raise ValueError({message!r})"]
//
// The line that the move lines become for a placement the component builder
// refuses: the generated code refuses it too, when it runs, at the point
// where the builder would, rather than placing an instance that meets only
// part of its record. Returns 1, or -1 on error.
constexpr std::size_t kMaxNamed = 4;
[[gnu::noinline]] int add_refusal(PyObject *inst, Piece subject, std::span<PyObject *const> named,
                                  Lines &out) {
    if (named.size() > kMaxNamed) {
        PyErr_SetString(PyExc_SystemError, "a refusal names more fields than room for them");
        return -1;
    }
    // The instance name, the sentence around the subject, and each name with
    // the word before it.
    std::array<Piece, 4 + (2 * kMaxNamed)> pieces{};
    std::size_t used = 0;
    pieces[used++] = text(inst);
    pieces[used++] = lit(": a placement with ");
    pieces[used++] = subject;
    pieces[used++] = lit(" cannot also set ");
    for (std::size_t i = 0; i < named.size(); ++i) {
        if (i > 0) {
            pieces[used++] = lit(i + 1 == named.size() ? " and " : ", ");
        }
        pieces[used++] = text(named[i]);
    }
    const Ref message = join(std::span<const Piece>(pieces).first(used));
    const Ref literal = message ? Ref::steal(PyObject_Repr(message.get())) : Ref();
    return out.add(join({lit("    raise ValueError("), text(literal), lit(")")})) < 0 ? -1 : 1;
}

// The edges that a placement with a port may not set, in the order they are
// tested and named.
constexpr std::array kEdgeNames = {&names::xmin, &names::xmax, &names::ymin, &names::ymax};

// edges = [e for e in ("xmin", "xmax", "ymin", "ymax") if getattr(p, e) is not None]
// if edges:
//     # ... the refusal above, with the subject "a port" and the edges named
//
// Returns 1 when it wrote the refusal, 0 when no edge is set, -1 on error.
[[gnu::noinline]] int refuse_port_with_edges(PyObject *inst, PyObject *placement, Lines &out) {
    std::array<PyObject *, kEdgeNames.size()> set{};
    std::size_t count = 0;
    for (PyObject *const *edge : kEdgeNames) {
        const int is_set = read_is_set(placement, *edge);
        if (is_set < 0) {
            return -1;
        }
        if (is_set != 0) {
            set[count++] = *edge;
        }
    }
    if (count == 0) {
        return 0;
    }
    return add_refusal(inst, lit("a port"), std::span<PyObject *const>(set).first(count), out);
}

// The positions of one axis, in the order they are tested and named: the
// absolute position, then the low and the high edge.
constexpr std::size_t kAxisPositions = 3;

// set = [a for a in ("x", "xmin", "xmax", "y", "ymin", "ymax") if getattr(p, a) is not None]
// for axis in "xy":
//     clash = [a for a in set if a[0] == axis]
//     if len(clash) > 1:
//         # ... the refusal above, with the subject clash[0] and clash[1:] named
//
// The builder takes one position per axis and refuses a record that sets
// more, naming the first axis where it finds them. Returns 1 when it wrote
// the refusal, 0 when every axis has at most one position, -1 on error.
[[gnu::noinline]] int refuse_clashing_positions(PyObject *inst, PyObject *placement, Lines &out) {
    std::array<std::array<PyObject *, kAxisPositions>, kAxes.size()> set{};
    std::array<std::size_t, kAxes.size()> counts{};
    for (std::size_t i = 0; i < kAxes.size(); ++i) {
        const Axis &axis = kAxes[i];
        for (PyObject *const *position : {axis.position, axis.edges[0].attr, axis.edges[1].attr}) {
            const int is_set = read_is_set(placement, *position);
            if (is_set < 0) {
                return -1;
            }
            if (is_set != 0) {
                set[i][counts[i]++] = *position;
            }
        }
    }
    for (std::size_t i = 0; i < kAxes.size(); ++i) {
        if (counts[i] > 1) {
            const std::span<PyObject *const> clash = std::span(set[i]).first(counts[i]);
            return add_refusal(inst, text(clash.front()), clash.subspan(1), out);
        }
    }
    return 0;
}

// lines, parts = [], {"x": [], "y": []}
// has_port = bool(p.port)
// if has_port:
//     # ... the refusal of a port with an edge, when an edge is set
// # ... the refusal of clashing positions, when an axis has more than one
// if has_port:
//     anchor_code = _get_anchor_point_code(inst_name, p.port)
//     parts["x"].append(f"-{anchor_code}[0]")
//     parts["y"].append(f"-{anchor_code}[1]")
// for axis in "xy":
//     if getattr(p, axis) is not None:
//         parts[axis].append(_generate_position_code(getattr(p, axis), axis))
//     else:
//         for edge in (f"{axis}min", f"{axis}max"):
//             if getattr(p, edge) is not None:
//                 position = _generate_position_code(getattr(p, edge), axis)
//                 lines.append(f"    _target_{edge} = {position}")
//                 lines.append(f"    _{axis}_offset = _target_{edge} - {inst_name}.{edge}")
//                 parts[axis].append(f"_{axis}_offset")
//                 break
// for axis in "xy":
//     if getattr(p, f"d{axis}") is not None:
//         parts[axis].append(str(getattr(p, f"d{axis}")))
// if parts["x"] or parts["y"]:
//     x_expr, y_expr = (" + ".join(parts[axis]) if parts[axis] else "0" for axis in "xy")
//     lines.append(f"    {inst_name}.move(({x_expr}, {y_expr}))")
// return lines
constexpr int kMoveLine = __LINE__ + 1;
int move_lines(PyObject *inst, PyObject *placement, Lines &out) {
    std::array<Terms, kAxes.size()> terms;

    const int has_port = read_truth(placement, names::port);
    if (has_port < 0) {
        return -1;
    }
    // Either refusal is the only line written.
    const int refused = has_port != 0 ? refuse_port_with_edges(inst, placement, out) : 0;
    if (refused != 0) {
        return refused < 0 ? -1 : 0;
    }
    const int clashed = refuse_clashing_positions(inst, placement, out);
    if (clashed != 0) {
        return clashed < 0 ? -1 : 0;
    }
    if (has_port != 0) {
        const Ref anchor_code = call_with_attribute(
            names::get_anchor_point_code, placement, names::port,
            [inst](PyObject *func, PyObject *port) { return call_with(func, inst, port); });
        if (!anchor_code) {
            return -1;
        }
        // The anchor's formatted text is made once for each term.
        for (std::size_t i = 0; i < kAxes.size(); ++i) {
            Ref anchor = formatted(anchor_code);
            if (!anchor ||
                terms[i].terms.add(
                    {.prefix = "-", .value = std::move(anchor), .suffix = kAxes[i].anchor}) < 0) {
                return -1;
            }
        }
    }
    for (std::size_t i = 0; i < kAxes.size(); ++i) {
        if (add_position(inst, placement, kAxes[i], terms[i], out) < 0) {
            return -1;
        }
    }
    for (std::size_t i = 0; i < kAxes.size(); ++i) {
        if (add_shift(placement, kAxes[i], terms[i]) < 0) {
            return -1;
        }
    }
    if (terms[0].empty() && terms[1].empty()) {
        return 0;
    }
    return out.add(move_line(inst, terms[0], terms[1]));
}

} // namespace

constinit const FunctionDef generate_rotation_code_def = define_generator<rotation_lines>(
    "_generate_rotation_code", "Generate rotation code lines.", {kFile, kRotationLine});

constinit const FunctionDef generate_mirror_code_def = define_generator<mirror_lines>(
    "_generate_mirror_code", "Generate mirror code lines matching from_yaml.py behaviour.",
    {kFile, kMirrorLine});

constinit const FunctionDef generate_move_code_def = define_generator<move_lines>(
    "_generate_move_code", "Generate position/move code lines.", {kFile, kMoveLine});

} // namespace fygp
