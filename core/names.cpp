// Creation of the interned names and constants listed in names.hpp.
#include "names.hpp"

namespace fygp::names {
namespace {

// Interns `text` into `slot` with its hash computed, so that dict lookups by
// this name never hash again.
int intern(PyObject *&slot, const char *text) {
    PyObject *str = PyUnicode_InternFromString(text);
    if (str == nullptr || PyObject_Hash(str) == -1) {
        Py_XDECREF(str);
        return -1;
    }
    slot = str;
    return 0;
}

} // namespace

int init() {
    if (zero != nullptr) {
        return 0;
    }
#define FYGP_INTERN_NAME(id, text)                                                                 \
    if (id == nullptr && intern(id, text) < 0) {                                                   \
        return -1;                                                                                 \
    }
    FYGP_NAMES(FYGP_INTERN_NAME)
#undef FYGP_INTERN_NAME
    zero = PyLong_FromLong(0);
    return zero == nullptr ? -1 : 0;
}

} // namespace fygp::names
