// Creation of the interned names and constants, listed in name_list.hpp.
#include "names.hpp"

#include "name_list.hpp"
#include "state.hpp"

#include <array>
#include <utility>

namespace fygp::names {
namespace {

// Interns `text` into `slot` with its hash computed, so that dict lookups by
// this name never hash again.
int intern(PyObject *&slot, const char *spelling) {
    PyObject *str = PyUnicode_InternFromString(spelling);
    if (str == nullptr || PyObject_Hash(str) == -1) {
        Py_XDECREF(str);
        return -1;
    }
    slot = str;
    return 0;
}

} // namespace

int init() {
    Names &made = state.names;
    if (made.two != nullptr) {
        return 0;
    }
    // Each name with the member that keeps it, in the order of the list.
    struct Entry {
        PyObject *Names::*member;
        const char *spelling;
    };
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): only a macro can expand the list into rows
#define FYGP_NAME_ENTRY(id, literal) Entry{.member = &Names::id, .spelling = (literal)},
    static constexpr std::array entries = {FYGP_NAMES(FYGP_NAME_ENTRY)};
#undef FYGP_NAME_ENTRY
    for (const Entry &entry : entries) {
        PyObject *&slot = made.*entry.member;
        if (slot == nullptr && intern(slot, entry.spelling) < 0) {
            return -1;
        }
    }
    for (auto [slot, value] : {std::pair{&made.zero, 0L}, std::pair{&made.two, 2L}}) {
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
