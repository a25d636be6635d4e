// Creation of the interned names and constants, listed in name_list.hpp, and
// of the set of reserved words.
#include "names.hpp"

#include "instance_name.hpp"
#include "name_list.hpp"
#include "state.hpp"

#include <array>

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
    // The set is made last: once it is there, everything is.
    if (made.reserved_words != nullptr) {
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
    if (made.zero == nullptr) {
        made.zero = PyLong_FromLong(0);
        if (made.zero == nullptr) {
            return -1;
        }
    }
    made.reserved_words = make_reserved_words().release();
    return made.reserved_words != nullptr ? 0 : -1;
}

} // namespace fygp::names
