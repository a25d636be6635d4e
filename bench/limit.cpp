// The limit and the floor of the benchmark, the module `bench_limit`.
//
// The limit is a hand-written call of the module's functions that does only
// what a call cannot avoid and still returns the module's exact output: the
// same fresh attribute reads, module-global lookups of the siblings, from-import
// steps of the upstream helpers and calls of them, in the same order; each
// line allocated once at its exact size, straight from its pieces (numbers are
// written into the line without a str of their own); one result list. It
// keeps no binding generality and no failure-path machinery: no keyword
// arguments, no recursion guard, no traceback entries.
//
// The floor is the same code with the text left out: the same reads, lookups
// and calls, and one list of as many None items as the call has lines.
//
// Both look up the siblings in the module's own globals at each call; a
// sibling that is still the module's own function object is done inline here,
// anything else bound there is called.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>
#include <utility>

namespace {

// ------------------------------------------------------------ names and state

enum Sibling : int {
    kFormatValue,
    kAnchorPoint,
    kAnchorValue,
    kPosition,
    kRotation,
    kMirror,
    kMove,
    kPlacement,
    kSiblings
};

constexpr std::array<const char *, kSiblings> kSiblingNames = {
    "_format_value",           "_get_anchor_point_code",   "_get_anchor_value_code",
    "_generate_position_code", "_generate_rotation_code",  "_generate_mirror_code",
    "_generate_move_code",     "_generate_placement_code",
};

struct State {
    // Interned attribute names and letters.
    PyObject *rotation, *mirror, *port, *x, *y, *xmin, *xmax, *ymin, *ymax, *dx, *dy;
    PyObject *zero;     // the int 0 that other rotations are compared with
    PyObject *upstream; // "quillmask.read.from_yaml_gen"
    std::array<PyObject *, kSiblings> names;
    // Of the module under test, set by bind(): its globals, its builtins and
    // its own function objects, by sibling.
    PyObject *globals = nullptr;
    PyObject *builtins = nullptr;
    std::array<PyObject *, kSiblings> own = {};
};
State s;

// --------------------------------------------------------- reads and lookups

// A fresh attribute read, through the type's own getattro.
PyObject *read(PyObject *obj, PyObject *name) {
    getattrofunc get = Py_TYPE(obj)->tp_getattro;
    return get != nullptr ? get(obj, name) : PyObject_GetAttr(obj, name);
}

// The truth value: exact singletons, str, int and float decided here, as
// PyObject_IsTrue would decide them.
int truth(PyObject *v) {
    if (v == Py_True) {
        return 1;
    }
    if (v == Py_False || v == Py_None) {
        return 0;
    }
    PyTypeObject *type = Py_TYPE(v);
    if (type == &PyUnicode_Type) {
        return PyUnicode_GET_LENGTH(v) != 0;
    }
    if (type == &PyLong_Type) {
        return !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(v)) ||
               PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(v)) != 0;
    }
    if (type == &PyFloat_Type) {
        return PyFloat_AS_DOUBLE(v) != 0.0;
    }
    return PyObject_IsTrue(v);
}

// Reads `attr` and takes its truth value: -1 on error.
int read_truth(PyObject *obj, PyObject *attr) {
    PyObject *v = read(obj, attr);
    if (v == nullptr) {
        return -1;
    }
    int t = truth(v);
    Py_DECREF(v);
    return t;
}

// Reads `attr` and tests it against None: -1 on error.
int read_is_set(PyObject *obj, PyObject *attr) {
    PyObject *v = read(obj, attr);
    if (v == nullptr) {
        return -1;
    }
    int set = v != Py_None;
    Py_DECREF(v);
    return set;
}

// `value == 0`: exact ints and floats by value, anything else by comparison.
int equals_zero(PyObject *v) {
    if (PyLong_CheckExact(v)) {
        return PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(v)) &&
               PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(v)) == 0;
    }
    if (PyFloat_CheckExact(v)) {
        return PyFloat_AS_DOUBLE(v) == 0.0;
    }
    PyObject *r = PyObject_RichCompare(v, s.zero, Py_EQ);
    if (r == nullptr) {
        return -1;
    }
    int t = PyObject_IsTrue(r);
    Py_DECREF(r);
    return t;
}

// `p.rotation and p.rotation != 0`, reading the rotation twice: -1 on error.
int is_rotated(PyObject *placement) {
    int rotated = read_truth(placement, s.rotation);
    if (rotated <= 0) {
        return rotated;
    }
    PyObject *rotation = read(placement, s.rotation);
    if (rotation == nullptr) {
        return -1;
    }
    int zero = equals_zero(rotation);
    Py_DECREF(rotation);
    return zero < 0 ? -1 : !zero;
}

// The module-global lookup of a sibling: the module's globals, then its
// builtins. Borrowed; null with NameError when neither has it.
PyObject *lookup(Sibling which) {
    PyObject *name = s.names[which];
    PyObject *found =
        _PyDict_GetItem_KnownHash(s.globals, name, reinterpret_cast<PyASCIIObject *>(name)->hash);
    if (found != nullptr) {
        return found;
    }
    PyErr_Clear();
    found = PyDict_GetItemWithError(s.builtins, name);
    if (found == nullptr && !PyErr_Occurred()) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    }
    return found;
}

bool exact_str(const char *param, PyObject *value) {
    if (PyUnicode_CheckExact(value)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Argument '%s' has incorrect type (expected str, got %.200s)",
                 param, Py_TYPE(value)->tp_name);
    return false;
}

// ------------------------------------------------------------ helper calls

// Calls `fn` positionally: straight through its vectorcall entry when it has
// one (a function, a builtin), without the thread-state fetch and the result
// check of PyObject_Vectorcall.
PyObject *call(PyObject *fn, PyObject *const *args, Py_ssize_t nargs) {
    if (vectorcallfunc entry = PyVectorcall_Function(fn); entry != nullptr) {
        return entry(fn, args, static_cast<std::size_t>(nargs), nullptr);
    }
    return PyObject_Vectorcall(fn, args, static_cast<std::size_t>(nargs), nullptr);
}

// What a re-export does: `from quillmask.read.from_yaml_gen import NAME`
// (sys.modules, then the attribute), the call, and the check of the result.
PyObject *reexport(Sibling which, PyObject *const *args, Py_ssize_t nargs) {
    PyObject *module = PyImport_GetModule(s.upstream);
    if (module == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_Format(PyExc_ImportError, "cannot import name %R", s.names[which]);
        }
        return nullptr;
    }
    PyObject *helper = nullptr;
    int found = _PyObject_LookupAttr(module, s.names[which], &helper);
    Py_DECREF(module);
    if (found <= 0) {
        if (found == 0) {
            PyErr_Format(PyExc_ImportError, "cannot import name %R", s.names[which]);
        }
        return nullptr;
    }
    PyObject *result = call(helper, args, nargs);
    Py_DECREF(helper);
    if (result != nullptr && result != Py_None && !PyUnicode_CheckExact(result)) {
        PyErr_Format(PyExc_TypeError, "Expected str, got %.200s", Py_TYPE(result)->tp_name);
        Py_CLEAR(result);
    }
    return result;
}

// A call of the helper sibling `which` as the generators make it: the
// lookup, then the fresh read of `attr`, then the call with `lead` (if any),
// that value and `tail` (if any). The module's own re-export is done inline,
// with the exact-str tests of its binding.
PyObject *call_helper(Sibling which, PyObject *placement, PyObject *attr, PyObject *lead,
                      PyObject *tail = nullptr) {
    PyObject *fn = lookup(which);
    if (fn == nullptr) {
        return nullptr;
    }
    Py_INCREF(fn);
    PyObject *value = read(placement, attr);
    if (value == nullptr) {
        Py_DECREF(fn);
        return nullptr;
    }
    std::array<PyObject *, 3> args{};
    Py_ssize_t n = 0;
    if (lead != nullptr) {
        args[n++] = lead;
    }
    args[n++] = value;
    if (tail != nullptr) {
        args[n++] = tail;
    }
    PyObject *result = nullptr;
    if (fn == s.own[which]) {
        // Anchors are the port: the binding wants exactly a str.
        if ((which != kAnchorPoint && which != kAnchorValue) || exact_str("anchor", value)) {
            result = reexport(which, args.data(), n);
        }
    } else {
        result = call(fn, args.data(), n);
    }
    Py_DECREF(value);
    Py_DECREF(fn);
    return result;
}

// ------------------------------------------------------------------- text

// One piece of a line: characters of one width.
struct Piece {
    const void *data;
    Py_ssize_t length;
    int kind;
    Py_UCS4 maxchar;
};

constexpr Piece lit(std::string_view t) {
    return {t.data(), static_cast<Py_ssize_t>(t.size()), PyUnicode_1BYTE_KIND, 0x7f};
}

Piece chars(PyObject *str) {
    return {PyUnicode_DATA(str), PyUnicode_GET_LENGTH(str), static_cast<int>(PyUnicode_KIND(str)),
            PyUnicode_MAX_CHAR_VALUE(str)};
}

// The text one value contributes to a line: a str's own characters, digits
// written into a buffer here, or a str made by the value's own formatting.
// It owns what it points to.
class Text {
  public:
    Text() = default;
    Text(const Text &) = delete;
    Text &operator=(const Text &) = delete;
    ~Text() {
        Py_XDECREF(obj_);
        PyMem_Free(heap_);
    }

    // What the f-string field `{value}` writes (`str(value)` when `as_str`).
    bool format(PyObject *v, bool as_str = false) {
        PyTypeObject *type = Py_TYPE(v);
        if (type == &PyUnicode_Type) {
            return own_str(Py_NewRef(v));
        }
        if (type == &PyLong_Type &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(v))) {
            return digits(PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(v)));
        }
        if (type == &PyFloat_Type) {
            return float_repr(PyFloat_AS_DOUBLE(v));
        }
        if (type == &PyLong_Type) {
            return own_str(type->tp_repr(v));
        }
        return own_str(as_str ? PyObject_Str(v) : PyObject_Format(v, nullptr));
    }

    // The text of `2 * value` for an exact int or float. Returns false
    // without an exception for any other value.
    bool doubled(PyObject *v) {
        if (PyLong_CheckExact(v) &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject *>(v))) {
            return digits(2 * PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject *>(v)));
        }
        if (PyFloat_CheckExact(v)) {
            return float_repr(2.0 * PyFloat_AS_DOUBLE(v));
        }
        if (PyLong_CheckExact(v)) {
            PyObject *two = PyLong_FromLong(2);
            PyObject *product = two != nullptr ? PyNumber_Multiply(two, v) : nullptr;
            Py_XDECREF(two);
            bool ok = product != nullptr && own_str(Py_TYPE(product)->tp_repr(product));
            Py_XDECREF(product);
            return ok;
        }
        return false;
    }

    [[nodiscard]] Piece piece() const { return piece_; }

  private:
    bool own_str(PyObject *str) {
        if (str == nullptr) {
            return false;
        }
        obj_ = str;
        piece_ = chars(str);
        return true;
    }
    bool digits(long long value) {
        auto [end, ec] = std::to_chars(buf_.data(), buf_.data() + buf_.size(), value);
        piece_ = {buf_.data(), end - buf_.data(), PyUnicode_1BYTE_KIND, 0x7f};
        return ec == std::errc();
    }
    bool float_repr(double value) {
        heap_ = PyOS_double_to_string(value, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (heap_ == nullptr) {
            return false;
        }
        piece_ = {heap_, static_cast<Py_ssize_t>(std::strlen(heap_)), PyUnicode_1BYTE_KIND, 0x7f};
        return true;
    }

    Piece piece_ = lit("");
    PyObject *obj_ = nullptr;
    char *heap_ = nullptr;
    std::array<char, 24> buf_; // written before it is read
};

// Copies a run of bytes: up to 16 inline, as two overlapping words of one
// width (pieces are mostly a few bytes long, shorter than a call of memcpy
// is worth), longer runs by memcpy.
template <typename Word> void copy_two_words(char *dst, const char *src, std::size_t n) {
    Word head;
    Word tail;
    std::memcpy(&head, src, sizeof(Word));
    std::memcpy(&tail, src + n - sizeof(Word), sizeof(Word));
    std::memcpy(dst, &head, sizeof(Word));
    std::memcpy(dst + n - sizeof(Word), &tail, sizeof(Word));
}

void copy_bytes(char *dst, const char *src, std::size_t n) {
    if (n > 16) {
        std::memcpy(dst, src, n);
    } else if (n >= 8) {
        copy_two_words<std::uint64_t>(dst, src, n);
    } else if (n >= 4) {
        copy_two_words<std::uint32_t>(dst, src, n);
    } else {
        for (std::size_t i = 0; i < n; ++i) {
            dst[i] = src[i];
        }
    }
}

template <typename From, typename To> void widen(const Piece &p, void *dst) {
    const auto *src = static_cast<const From *>(p.data);
    auto *out = static_cast<To *>(dst);
    for (Py_ssize_t i = 0; i < p.length; ++i) {
        out[i] = src[i];
    }
}

// One new str of the pieces, allocated once at its exact length and width.
PyObject *line(std::span<const Piece> pieces) {
    Py_ssize_t total = 0;
    Py_UCS4 maxchar = 0;
    for (const Piece &p : pieces) {
        total += p.length;
        maxchar = std::max(maxchar, p.maxchar);
    }
    PyObject *str = PyUnicode_New(total, maxchar);
    if (str == nullptr) {
        return nullptr;
    }
    const int kind = PyUnicode_KIND(str);
    auto *out = static_cast<char *>(PyUnicode_DATA(str));
    for (const Piece &p : pieces) {
        if (p.kind == kind) {
            copy_bytes(out, static_cast<const char *>(p.data),
                       static_cast<std::size_t>(p.length) * kind);
        } else if (kind == PyUnicode_2BYTE_KIND) {
            widen<Py_UCS1, Py_UCS2>(p, out);
        } else if (p.kind == PyUnicode_1BYTE_KIND) {
            widen<Py_UCS1, Py_UCS4>(p, out);
        } else {
            widen<Py_UCS2, Py_UCS4>(p, out);
        }
        out += static_cast<std::size_t>(p.length) * kind;
    }
    return str;
}

PyObject *line(std::initializer_list<Piece> pieces) {
    return line(std::span<const Piece>(pieces.begin(), pieces.size()));
}

// ------------------------------------------------------------------ output

// The lines of one call: up to eight of them (one rotation, two mirror and
// five move lines) in place, or, once a rebound sibling returned something
// else, a list. With kText false only the lines are counted.
template <bool kText> class Out {
  public:
    Out() = default;
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    ~Out() {
        for (Py_ssize_t i = 0; i < count_ && kText; ++i) {
            Py_DECREF(items_[i]);
        }
        Py_XDECREF(spill_);
    }

    // Adds a new line (taken over); false when it is null.
    bool add(PyObject *str) {
        if (str == nullptr) {
            return false;
        }
        if (spill_ != nullptr) {
            int rc = PyList_Append(spill_, str);
            Py_DECREF(str);
            return rc == 0;
        }
        items_[count_++] = str;
        return true;
    }

    // Counts one line for the floor.
    bool add_none() {
        if (spill_ != nullptr) {
            return PyList_Append(spill_, Py_None) == 0;
        }
        ++count_;
        return true;
    }

    // list.extend with what a rebound generator returned (taken over).
    bool extend(PyObject *part) {
        if (part == nullptr) {
            return false;
        }
        if (spill_ == nullptr && (spill_ = finish()) == nullptr) {
            Py_DECREF(part);
            return false;
        }
        PyObject *done = _PyList_Extend(reinterpret_cast<PyListObject *>(spill_), part);
        Py_DECREF(part);
        Py_XDECREF(done);
        return done != nullptr;
    }

    // The result list: the one list, made at its size.
    PyObject *finish() {
        if (spill_ != nullptr) {
            return std::exchange(spill_, nullptr);
        }
        PyObject *list = PyList_New(count_);
        if (list == nullptr) {
            return nullptr;
        }
        for (Py_ssize_t i = 0; i < count_; ++i) {
            PyList_SET_ITEM(list, i, kText ? items_[i] : Py_NewRef(Py_None));
        }
        count_ = 0;
        return list;
    }

  private:
    std::array<PyObject *, 8> items_{};
    Py_ssize_t count_ = 0;
    PyObject *spill_ = nullptr;
};

// Adds the line of `pieces` (limit) or counts it (floor).
template <bool kText> bool emit(Out<kText> &out, std::initializer_list<Piece> pieces) {
    if constexpr (kText) {
        return out.add(line(pieces));
    } else {
        return out.add_none();
    }
}

constexpr Piece kIndent = lit("    ");

// --------------------------------------------------------------- generators

// Rotation: reads rotation twice for the test, port, then (with a port) the
// anchor point helper, and rotation a third time for the line.
template <bool kText> bool rotation(PyObject *inst, PyObject *p, Out<kText> &out) {
    int rotated = is_rotated(p);
    if (rotated <= 0) {
        return rotated == 0;
    }
    int has_port = read_truth(p, s.port);
    if (has_port < 0) {
        return false;
    }
    PyObject *center = nullptr;
    if (has_port) {
        center = call_helper(kAnchorPoint, p, s.port, inst);
        if (center == nullptr) {
            return false;
        }
    }
    PyObject *angle = read(p, s.rotation);
    bool ok = angle != nullptr;
    if (ok && kText) {
        Text a, c;
        ok = a.format(angle) && (center == nullptr || c.format(center));
        if (ok && center != nullptr) {
            ok = emit(out, {kIndent, chars(inst), lit(".rotate("), a.piece(), lit(", center="),
                            c.piece(), lit(")")});
        } else if (ok) {
            ok = emit(out, {kIndent, chars(inst), lit(".rotate("), a.piece(), lit(")")});
        }
    } else if (ok) {
        ok = out.add_none();
    }
    Py_XDECREF(angle);
    Py_XDECREF(center);
    return ok;
}

// Mirror: mirror twice; True: port, then the anchor value helper, or the
// rotation test and rotation for the doubled angle; a str: mirror twice more
// and the format helper; any other true value: mirror a third time.
template <bool kText> bool mirror(PyObject *inst, PyObject *p, Out<kText> &out) {
    int mirrored = read_truth(p, s.mirror);
    if (mirrored <= 0) {
        return mirrored == 0;
    }
    PyObject *m = read(p, s.mirror);
    if (m == nullptr) {
        return false;
    }
    const bool is_true = m == Py_True;
    Py_DECREF(m);
    if (is_true) {
        int has_port = read_truth(p, s.port);
        if (has_port < 0) {
            return false;
        }
        if (has_port) {
            PyObject *ax = call_helper(kAnchorValue, p, s.port, inst, s.x);
            if (ax == nullptr) {
                return false;
            }
            Text t;
            bool ok = !kText || t.format(ax);
            ok = ok && emit(out, {kIndent, chars(inst), lit(".dmirror_x(x="), t.piece(), lit(")")});
            Py_DECREF(ax);
            return ok;
        }
        int rotated = is_rotated(p);
        if (rotated < 0 || !emit(out, {kIndent, chars(inst), lit(".mirror_y()")})) {
            return false;
        }
        if (!rotated) {
            return true;
        }
        PyObject *angle = read(p, s.rotation);
        if (angle == nullptr) {
            return false;
        }
        bool ok = true;
        if constexpr (kText) {
            Text t;
            if (t.doubled(angle)) {
                ok = emit(out, {kIndent, chars(inst), lit(".rotate("), t.piece(), lit(")")});
            } else if (!PyErr_Occurred() && t.format(angle)) {
                ok = emit(out, {kIndent, chars(inst), lit(".rotate(2 * ("), t.piece(), lit("))")});
            } else {
                ok = false;
            }
        } else {
            ok = out.add_none();
        }
        Py_DECREF(angle);
        return ok;
    }
    m = read(p, s.mirror);
    if (m == nullptr) {
        return false;
    }
    const bool is_str = PyUnicode_Check(m);
    Py_DECREF(m);
    if (!is_str) {
        return emit(out, {kIndent, chars(inst), lit(".dmirror_x(x="), chars(inst), lit(".x)")});
    }
    PyObject *port = call_helper(kFormatValue, p, s.mirror, nullptr);
    if (port == nullptr) {
        return false;
    }
    Text t;
    bool ok = !kText || t.format(port);
    ok = ok && emit(out, {kIndent, chars(inst), lit(".dmirror_x("), chars(inst), lit(".ports["),
                          t.piece(), lit("].x)")});
    Py_DECREF(port);
    return ok;
}

// One term of a move expression: a literal before, a text, a literal after.
struct Term {
    Piece before = lit("");
    Text text;
    Piece after = lit("");
};

// The terms of one axis: anchor, position, shift.
struct Terms {
    std::array<Term, 3> items;
    int n = 0;
};

// The letters, edges and literals of one axis of the move.
struct Axis {
    PyObject **position, **letter, **shift;
    std::array<PyObject **, 2> edges;
    std::array<std::string_view, 2> target; // "    _target_xmin = "
    std::array<std::string_view, 2> offset; // "    _x_offset = _target_xmin - "
    std::array<std::string_view, 2> edge;   // ".xmin"
    std::string_view anchor, offset_term;   // "[0]", "_x_offset"
};

const std::array<Axis, 2> kAxes = {
    Axis{&s.x,
         &s.x,
         &s.dx,
         {&s.xmin, &s.xmax},
         {"    _target_xmin = ", "    _target_xmax = "},
         {"    _x_offset = _target_xmin - ", "    _x_offset = _target_xmax - "},
         {".xmin", ".xmax"},
         "[0]",
         "_x_offset"},
    Axis{&s.y,
         &s.y,
         &s.dy,
         {&s.ymin, &s.ymax},
         {"    _target_ymin = ", "    _target_ymax = "},
         {"    _y_offset = _target_ymin - ", "    _y_offset = _target_ymax - "},
         {".ymin", ".ymax"},
         "[1]",
         "_y_offset"},
};

// The position term of one axis: `x`, else the first edge set, which adds its
// target and offset lines. False on error.
template <bool kText>
bool position(PyObject *inst, PyObject *p, const Axis &axis, Terms &terms, Out<kText> &out) {
    int set = read_is_set(p, *axis.position);
    if (set < 0) {
        return false;
    }
    if (set) {
        PyObject *text = call_helper(kPosition, p, *axis.position, nullptr, *axis.letter);
        if (text == nullptr) {
            return false;
        }
        bool ok = true;
        if constexpr (kText) {
            // The position text goes into the join unconverted: it must be a str.
            if (PyUnicode_Check(text)) {
                ok = terms.items[terms.n++].text.format(text, true);
            } else {
                PyErr_Format(PyExc_TypeError,
                             "sequence item %d: expected str instance, %.80s found", terms.n,
                             Py_TYPE(text)->tp_name);
                ok = false;
            }
        } else {
            ++terms.n;
        }
        Py_DECREF(text);
        return ok;
    }
    for (std::size_t e = 0; e < 2; ++e) {
        set = read_is_set(p, *axis.edges[e]);
        if (set < 0) {
            return false;
        }
        if (!set) {
            continue;
        }
        PyObject *target = call_helper(kPosition, p, *axis.edges[e], nullptr, *axis.letter);
        if (target == nullptr) {
            return false;
        }
        Text t;
        bool ok = !kText || t.format(target);
        Py_DECREF(target);
        ok = ok && emit(out, {lit(axis.target[e]), t.piece()}) &&
             emit(out, {lit(axis.offset[e]), chars(inst), lit(axis.edge[e])});
        if (ok) {
            terms.items[terms.n++].before = lit(axis.offset_term);
        }
        return ok;
    }
    return true;
}

// The shift term of one axis: `dx` read for the test and again for its str.
template <bool kText> bool shift(PyObject *p, const Axis &axis, Terms &terms) {
    int set = read_is_set(p, *axis.shift);
    if (set <= 0) {
        return set == 0;
    }
    PyObject *v = read(p, *axis.shift);
    if (v == nullptr) {
        return false;
    }
    bool ok = !kText || terms.items[terms.n].text.format(v, true);
    ++terms.n;
    Py_DECREF(v);
    return ok;
}

// Move: port and the anchor point helper, the position of each axis, the
// shift of each axis, then the move line.
template <bool kText> bool move(PyObject *inst, PyObject *p, Out<kText> &out) {
    std::array<Terms, 2> terms;
    int has_port = read_truth(p, s.port);
    if (has_port < 0) {
        return false;
    }
    if (has_port) {
        PyObject *anchor = call_helper(kAnchorPoint, p, s.port, inst);
        if (anchor == nullptr) {
            return false;
        }
        bool ok = true;
        for (std::size_t i = 0; i < 2; ++i) {
            Term &term = terms[i].items[terms[i].n++];
            term.before = lit("-");
            term.after = lit(kAxes[i].anchor);
            ok = ok && (!kText || term.text.format(anchor));
        }
        Py_DECREF(anchor);
        if (!ok) {
            return false;
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!position(inst, p, kAxes[i], terms[i], out)) {
            return false;
        }
    }
    for (std::size_t i = 0; i < 2; ++i) {
        if (!shift<kText>(p, kAxes[i], terms[i])) {
            return false;
        }
    }
    if (terms[0].n == 0 && terms[1].n == 0) {
        return true;
    }
    if constexpr (!kText) {
        return out.add_none();
    } else {
        // "    NAME.move((" x terms joined by " + " or "0", ", ", y terms, "))":
        // at most 4 + 2 * (3 * 4) pieces.
        std::array<Piece, 32> pieces; // filled up to n below
        std::size_t n = 0;
        pieces[n++] = kIndent;
        pieces[n++] = chars(inst);
        pieces[n++] = lit(".move((");
        for (std::size_t i = 0; i < 2; ++i) {
            if (i == 1) {
                pieces[n++] = lit(", ");
            }
            if (terms[i].n == 0) {
                pieces[n++] = lit("0");
            }
            for (int t = 0; t < terms[i].n; ++t) {
                const Term &term = terms[i].items[t];
                if (t > 0) {
                    pieces[n++] = lit(" + ");
                }
                pieces[n++] = term.before;
                pieces[n++] = term.text.piece();
                pieces[n++] = term.after;
            }
        }
        pieces[n++] = lit("))");
        return out.add(line(std::span<const Piece>(pieces.data(), n)));
    }
}

// Runs generator `which` for one call: inline while the module's globals
// hold its own function, else a call of what they hold, extended into `out`.
template <bool kText> bool generate(Sibling which, PyObject *const *args, Out<kText> &out) {
    PyObject *fn = lookup(which);
    if (fn == nullptr) {
        return false;
    }
    if (fn != s.own[which]) {
        return out.extend(call(fn, args, 2));
    }
    switch (which) {
    case kRotation:
        return rotation(args[0], args[1], out);
    case kMirror:
        return mirror(args[0], args[1], out);
    default:
        return move(args[0], args[1], out);
    }
}

// ------------------------------------------------------------------ entries

// A callable standing for one module function: its vectorcall entry is the
// limit's or the floor's version of that function.
struct Entry {
    PyObject_HEAD vectorcallfunc vectorcall;
    PyObject *name;
};

bool arity(Py_ssize_t nargsf, PyObject *kwnames, Py_ssize_t want) {
    if (PyVectorcall_NARGS(nargsf) == want && kwnames == nullptr) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "takes exactly %zd positional arguments", want);
    return false;
}

// _generate_placement_code: the three generators in order into one list;
// _generate_rotation_code and the others: one generator.
template <bool kText, Sibling kWhich>
PyObject *generator_entry(PyObject *, PyObject *const *args, std::size_t nargsf, PyObject *kw) {
    if (!arity(static_cast<Py_ssize_t>(nargsf), kw, 2) || !exact_str("inst_name", args[0])) {
        return nullptr;
    }
    Out<kText> out;
    if constexpr (kWhich == kPlacement) {
        if (!generate(kRotation, args, out) || !generate(kMirror, args, out) ||
            !generate(kMove, args, out)) {
            return nullptr;
        }
    } else if (!generate(kWhich, args, out)) {
        return nullptr;
    }
    return out.finish();
}

// The re-exports, with the exact-str tests of their parameters.
template <Sibling kWhich>
PyObject *reexport_entry(PyObject *, PyObject *const *args, std::size_t nargsf, PyObject *kw) {
    constexpr Py_ssize_t n = kWhich == kFormatValue ? 1 : kWhich == kAnchorValue ? 3 : 2;
    if (!arity(static_cast<Py_ssize_t>(nargsf), kw, n)) {
        return nullptr;
    }
    if ((kWhich == kAnchorPoint || kWhich == kAnchorValue) &&
        (!exact_str("inst_name", args[0]) || !exact_str("anchor", args[1]))) {
        return nullptr;
    }
    if ((kWhich == kAnchorValue && !exact_str("coord", args[2])) ||
        (kWhich == kPosition && !exact_str("coord", args[1]))) {
        return nullptr;
    }
    return reexport(kWhich, args, n);
}

void entry_dealloc(PyObject *self) {
    Py_XDECREF(reinterpret_cast<Entry *>(self)->name);
    PyObject_Free(self);
}

PyObject *entry_repr(PyObject *self) {
    return PyUnicode_FromFormat("<bench entry %U>", reinterpret_cast<Entry *>(self)->name);
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
// The head macro brings its own trailing comma.
// clang-format off
PyTypeObject entry_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "bench_limit.entry",
    // clang-format on
    .tp_basicsize = sizeof(Entry),
    .tp_dealloc = entry_dealloc,
    .tp_vectorcall_offset = offsetof(Entry, vectorcall),
    .tp_repr = entry_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL,
};
#pragma GCC diagnostic pop

template <bool kText>
constexpr std::array<vectorcallfunc, kSiblings> kEntries = {
    reexport_entry<kFormatValue>,      reexport_entry<kAnchorPoint>,
    reexport_entry<kAnchorValue>,      reexport_entry<kPosition>,
    generator_entry<kText, kRotation>, generator_entry<kText, kMirror>,
    generator_entry<kText, kMove>,     generator_entry<kText, kPlacement>,
};

// bind(module): takes the module under test's globals, builtins and own
// function objects, which the entries look up and compare with.
PyObject *bind(PyObject *, PyObject *module) {
    PyObject *globals = PyModule_GetDict(module);
    if (globals == nullptr) {
        return nullptr;
    }
    PyObject *builtins = PyDict_GetItemString(globals, "__builtins__");
    if (builtins == nullptr) {
        PyErr_SetString(PyExc_ValueError, "bind: the module has no __builtins__");
        return nullptr;
    }
    builtins = PyModule_Check(builtins) ? PyModule_GetDict(builtins) : builtins;
    for (int i = 0; i < kSiblings; ++i) {
        PyObject *own = PyDict_GetItemWithError(globals, s.names[i]);
        if (own == nullptr) {
            return PyErr_Occurred() ? nullptr
                                    : PyErr_Format(PyExc_ValueError, "bind: no %U", s.names[i]);
        }
        Py_XSETREF(s.own[i], Py_NewRef(own));
    }
    Py_XSETREF(s.globals, Py_NewRef(globals));
    Py_XSETREF(s.builtins, Py_NewRef(builtins));
    Py_RETURN_NONE;
}

// entries(text) -> {name: entry}: the limit's functions when `text` is
// true, the floor's when it is false.
PyObject *entries(PyObject *, PyObject *text_flag) {
    int text = PyObject_IsTrue(text_flag);
    if (text < 0) {
        return nullptr;
    }
    PyObject *dict = PyDict_New();
    if (dict == nullptr) {
        return nullptr;
    }
    for (int i = 0; i < kSiblings; ++i) {
        Entry *entry = PyObject_New(Entry, &entry_type);
        if (entry == nullptr) {
            Py_DECREF(dict);
            return nullptr;
        }
        entry->vectorcall = text ? kEntries<true>[i] : kEntries<false>[i];
        entry->name = Py_NewRef(s.names[i]);
        int rc = PyDict_SetItem(dict, s.names[i], reinterpret_cast<PyObject *>(entry));
        Py_DECREF(entry);
        if (rc < 0) {
            Py_DECREF(dict);
            return nullptr;
        }
    }
    return dict;
}

PyMethodDef methods[] = {
    {"bind", bind, METH_O, "bind(module): the module whose globals the entries look up"},
    {"entries", entries, METH_O, "entries(text) -> {name: entry}: limit (True) or floor (False)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "bench_limit",
    "The limit and the floor of the placement generators.",
    -1,
    methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyMODINIT_FUNC PyInit_bench_limit() {
    const std::pair<PyObject **, const char *> names[] = {
        {&s.rotation, "rotation"},
        {&s.mirror, "mirror"},
        {&s.port, "port"},
        {&s.x, "x"},
        {&s.y, "y"},
        {&s.xmin, "xmin"},
        {&s.xmax, "xmax"},
        {&s.ymin, "ymin"},
        {&s.ymax, "ymax"},
        {&s.dx, "dx"},
        {&s.dy, "dy"},
        {&s.upstream, "quillmask.read.from_yaml_gen"},
    };
    for (auto [slot, text] : names) {
        if ((*slot = PyUnicode_InternFromString(text)) == nullptr) {
            return nullptr;
        }
    }
    for (int i = 0; i < kSiblings; ++i) {
        if ((s.names[i] = PyUnicode_InternFromString(kSiblingNames[i])) == nullptr ||
            PyObject_Hash(s.names[i]) == -1) {
            return nullptr;
        }
    }
    if ((s.zero = PyLong_FromLong(0)) == nullptr || PyType_Ready(&entry_type) < 0) {
        return nullptr;
    }
    return PyModule_Create(&module_def);
}
