// Creation of the interned names and constants listed in names.hpp.
#include "names.hpp"

#include <array>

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
    // Each name with the variable that keeps it, in the order of the list.
    struct Entry {
        PyObject **slot;
        const char *text;
    };
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): only a macro can expand the list into rows
#define FYGP_NAME_ENTRY(id, spelling) Entry{.slot = &(id), .text = (spelling)},
    static constexpr std::array entries = {FYGP_NAMES(FYGP_NAME_ENTRY)};
#undef FYGP_NAME_ENTRY
    for (const Entry &entry : entries) {
        if (*entry.slot == nullptr && intern(*entry.slot, entry.text) < 0) {
            return -1;
        }
    }
    zero = PyLong_FromLong(0);
    return zero == nullptr ? -1 : 0;
}

} // namespace fygp::names
