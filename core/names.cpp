// Creation of the interned names and constants listed in names.hpp.
#include "names.hpp"

#include <array>
#include <utility>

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
    if (two != nullptr) {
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
    for (auto [slot, value] : {std::pair{&zero, 0L}, std::pair{&two, 2L}}) {
        if (*slot == nullptr) {
            *slot = PyLong_FromLong(value);
        }
        if (*slot == nullptr) {
            return -1;
        }
    }
    return 0;
}

} // namespace fygp::names
