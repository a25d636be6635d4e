// The test of an instance name before a generator writes it into code: the
// name stands there as a Python name, bound by the generated function, so it
// must be an identifier that can be bound.
#pragma once

#include "ref.hpp"

namespace fygp {

// A new set of the keywords (True, False and None among them), as interned
// strs; null with an exception set.
[[nodiscard]] Ref make_reserved_words();

// 0 when `name`, exactly a str, can stand in code as a name; -1 with
// ValueError set when it is not an identifier (a line break, a dash, an
// empty name), is a keyword as written, or is __debug__ as Python reads it
// (in its NFKC form). Soft keywords (match, case, type, _) are names and
// pass, and so is a compatibility form of a keyword ("ｉｆ" binds `if`).
int check_instance_name(PyObject *name);

} // namespace fygp
