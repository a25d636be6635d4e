// Assembly of the placement lines from the three generators, and apply(),
// which installs the assembling function into the upstream generator module.
#include "frame.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <utility>

namespace fygp {
namespace {

constexpr int kPlacementLine = __LINE__ + 1;
PyObject *placement_code(PyObject *const *args) {
    Ref lines;
    for (PyObject *name :
         {names::generate_rotation_code, names::generate_mirror_code, names::generate_move_code}) {
        const Ref generator = lookup_global(name);
        if (!generator) {
            return nullptr;
        }
        Ref part = Ref::steal(call(generator.get(), args, 2));
        if (!part) {
            return nullptr;
        }
        if (!lines) {
            // A new list that nothing else holds becomes the result itself:
            // extending an empty list with it would make the same list.
            if (PyList_CheckExact(part.get()) && Py_REFCNT(part.get()) == 1) {
                lines = std::move(part);
                continue;
            }
            lines = Ref::steal(PyList_New(0));
            if (!lines) {
                return nullptr;
            }
        }
        // Any iterable is taken, as list.extend takes it.
        const Ref done =
            Ref::steal(_PyList_Extend(reinterpret_cast<PyListObject *>(lines.get()), part.get()));
        if (!done) {
            return nullptr;
        }
    }
    return lines.release();
}

// The upstream generator module, imported as `import quillmask.read.from_yaml_gen`
// would bind it, then reached through the package attributes.
Ref upstream_generator_module() {
    Ref top;
    const Ref loaded = Ref::steal(PyImport_GetModule(names::upstream_module));
    if (loaded) {
        top = Ref::steal(PyImport_GetModule(names::quillmask));
    }
    if (PyErr_Occurred() != nullptr) {
        return {};
    }
    if (!top) {
        top = frame::import_module(names::upstream_module, nullptr);
        if (!top) {
            return {};
        }
    }
    const Ref read = frame::fetch_from(top.get(), names::read);
    if (!read) {
        return {};
    }
    return frame::fetch_from(read.get(), names::from_yaml_gen);
}

constexpr int kApplyLine = __LINE__ + 1;
PyObject *apply(PyObject *const * /*args*/) {
    const Ref upstream = upstream_generator_module();
    if (!upstream) {
        return nullptr;
    }
    const Ref replacement = lookup_global(names::generate_placement_code);
    if (!replacement ||
        PyObject_SetAttr(upstream.get(), names::generate_placement_code, replacement.get()) < 0) {
        return nullptr;
    }
    Py_RETURN_NONE;
}

} // namespace

FunctionDef generate_placement_code_def = {
    .name = "_generate_placement_code",
    .doc = "_generate_placement_code(str inst_name: str, placement: Placement) -> list[str]\n\n"
           "Generate placement code that matches from_yaml.py behaviour.",
    .nparams = 2,
    .params = {"inst_name", "placement"},
    .annotations = {"str", "Placement"},
    .return_annotation = "list[str]",
    .exact_str = str_param(0),
    .body = placement_code,
    .file = "core/patch.cpp",
    .line = kPlacementLine,
};

FunctionDef apply_def = {
    .name = "apply",
    .doc = "apply() -> None\n\nMonkey-patch quillmask's from_yaml_gen module.",
    .nparams = 0,
    .params = {},
    .annotations = {},
    .return_annotation = "None",
    .exact_str = 0,
    .body = apply,
    .file = "core/patch.cpp",
    .line = kApplyLine,
};

} // namespace fygp
