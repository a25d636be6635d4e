// The from-import steps that the module body, the re-exports and the patch
// share.
#pragma once

#include "ref.hpp"

namespace fygp::imports {

// Fetches `name` from the module named `module_name`: from the loaded module
// in sys.modules when it offers the name, otherwise through the import
// machinery with a one-name from-list, falling back to the submodule of that
// name. Fails with ImportError "cannot import name ..." when nothing is found.
[[nodiscard]] Ref from_import(PyObject *module_name, PyObject *name);

// The attribute `name` of `module`, or else the module `<module.__name__>.<name>`
// from sys.modules; ImportError "cannot import name ..." when neither exists.
[[nodiscard]] Ref fetch_from(PyObject *module, PyObject *name);

// Imports `module_name` absolutely, with the module's globals, a new empty
// locals dict and `fromlist` (may be null).
[[nodiscard]] Ref import_module(PyObject *module_name, PyObject *fromlist);

} // namespace fygp::imports
