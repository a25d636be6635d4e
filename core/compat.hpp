// Every difference between the interpreter versions the module is built for,
// CPython 3.11, 3.12 and 3.13, behind PY_VERSION_HEX. The rest of the sources
// call these helpers and never test the version themselves.
//
// Private calls that stay, and why:
// - _PyObject_LookupAttr (3.11, 3.12): an attribute that may be missing,
//   without making the AttributeError that a miss would otherwise cost; the
//   public PyObject_GetOptionalAttr takes its place from 3.13 on.
// - _PyList_Extend (3.11, 3.12): list.extend with the interpreter's own
//   messages for what it refuses; the public PyList_Extend takes its place
//   from 3.13 on.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#if PY_VERSION_HEX < 0x030C0000
// T_OBJECT_EX and READONLY, which 3.12 offers in Python.h as Py_T_OBJECT_EX
// and Py_READONLY.
#include <structmember.h>
#endif

namespace fygp::compat {

// The least stack, in KiB, that the recursion guard leaves below a module
// function's entry, natively and in a build with the sanitizers: room for a
// level of a cycle and a handler of the RecursionError that formats or
// parses a line of 20 nested calls, or pickles or prints a list 200 deep
// (stack.cpp says how they were measured). 3.12's parser takes the most.
struct MarginKiB {
    std::size_t native;
    std::size_t sanitized;
};
#if PY_VERSION_HEX >= 0x030D0000
inline constexpr MarginKiB kStackMarginKiB = {.native = 40, .sanitized = 44};
#elif PY_VERSION_HEX >= 0x030C0000
inline constexpr MarginKiB kStackMarginKiB = {.native = 52, .sanitized = 60};
#else
inline constexpr MarginKiB kStackMarginKiB = {.native = 40, .sanitized = 44};
#endif

// Member types (an object, a Py_ssize_t) and the read-only flag of a PyMemberDef.
#if PY_VERSION_HEX >= 0x030C0000
inline constexpr int kObjectMember = Py_T_OBJECT_EX;
inline constexpr int kSsizeMember = Py_T_PYSSIZET;
inline constexpr int kReadOnly = Py_READONLY;
#else
inline constexpr int kObjectMember = T_OBJECT_EX;
inline constexpr int kSsizeMember = T_PYSSIZET;
inline constexpr int kReadOnly = READONLY;
#endif

// The attribute `name` of `obj`: 1 and a new reference in `*result` when it
// exists, 0 and null when it is missing (no exception), -1 on any other error.
inline int get_optional_attr(PyObject *obj, PyObject *name, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyObject_GetOptionalAttr(obj, name, result);
#else
    return _PyObject_LookupAttr(obj, name, result);
#endif
}

// The value of the str `key` in `dict`: 1 and a new reference in `*result`
// when present, 0 and null when absent, -1 on an error. An exact str key's
// cached hash is used, so an interned name is never hashed again.
inline int dict_get(PyObject *dict, PyObject *key, PyObject **result) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyDict_GetItemRef(dict, key, result);
#else
    PyObject *found = PyDict_GetItemWithError(dict, key);
    *result = Py_XNewRef(found);
    if (found != nullptr) {
        return 1;
    }
    return PyErr_Occurred() != nullptr ? -1 : 0;
#endif
}

// Extends `list` with the items of any iterable, as list.extend does: 0, or
// -1 with an exception set.
inline int list_extend(PyObject *list, PyObject *iterable) {
#if PY_VERSION_HEX >= 0x030D0000
    return PyList_Extend(list, iterable);
#else
    PyObject *done = _PyList_Extend(reinterpret_cast<PyListObject *>(list), iterable);
    Py_XDECREF(done);
    return done != nullptr ? 0 : -1;
#endif
}

// Whether an exact int fits a machine word directly, and its value then. On
// 3.12 and later that is an int held in one digit of the interpreter's
// (|value| < 2**30); on 3.11, any int that fits a long long.
// NOLINTNEXTLINE(misc-const-correctness): 3.11's conversion takes a non-const object
inline bool small_int(PyObject *value, long long *out) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    const auto *number = reinterpret_cast<const PyLongObject *>(value);
    if (!PyUnstable_Long_IsCompact(number)) {
        return false;
    }
    *out = PyUnstable_Long_CompactValue(number);
    return true;
#else
    // An exact int cannot fail the conversion; too large is an overflow.
    int overflow = 0;
    *out = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0;
#endif
}

// Whether an exact int is zero.
inline bool int_is_zero(PyObject *value) noexcept {
    long long number = 0;
    return small_int(value, &number) && number == 0;
}

// Takes the exception in flight (null when there is none), leaving none set.
inline PyObject *take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type = nullptr;
    PyObject *value = nullptr;
    PyObject *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (type == nullptr) {
        return nullptr;
    }
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value != nullptr && traceback != nullptr) {
        PyException_SetTraceback(value, traceback);
    }
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Sets `exc` (a new reference, taken over; null clears) as the exception in
// flight, with its own traceback.
inline void restore_exception(PyObject *exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc);
#else
    if (exc == nullptr) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject *>(Py_TYPE(exc))), exc,
                  PyException_GetTraceback(exc));
#endif
}

} // namespace fygp::compat
