// Interned names, literal texts, a constant number and the set of reserved
// words of the module, each read by its own name (names::rotation). They
// live in the process state, created once while the module loads.
#pragma once

#include "state.hpp"

namespace fygp::names {

// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): only a macro can declare a name per entry
#define FYGP_NAME_ALIAS(id, literal) inline constexpr PyObject *const &id = state.names.id;
FYGP_NAMES(FYGP_NAME_ALIAS)
#undef FYGP_NAME_ALIAS

inline constexpr PyObject *const &zero = state.names.zero;
inline constexpr PyObject *const &reserved_words = state.names.reserved_words;

// Creates every name in the process state (once; later calls do nothing).
// Returns -1 with an exception set on failure.
int init();

} // namespace fygp::names
