// The interpreter's truth test, with the common singletons decided inline:
// the module body and the generators test many values that are True, False
// or None.
#pragma once

#include "ref.hpp"

namespace fygp {

// 1 when true, 0 when false, -1 with an exception set.
inline int truth(PyObject *value) {
    if (value == Py_True) {
        return 1;
    }
    if (value == Py_False || value == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(value);
}

} // namespace fygp
