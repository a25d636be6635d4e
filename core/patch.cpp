// Assembly of the placement lines from the three generators, and apply(),
// which installs the assembling function into the upstream generator module.
#include "frame.hpp"
#include "function.hpp"
#include "functions.hpp"
#include "lines.hpp"
#include "names.hpp"
#include "ref.hpp"

#include <array>

namespace fygp {
namespace {

constexpr const char *kFile = "core/patch.cpp";

// The generators whose lines make up the placement, in order.
constexpr std::array kPlacementGenerators = {
    &names::generate_rotation_code,
    &names::generate_mirror_code,
    &names::generate_move_code,
};

// lines = []
// for name in placement generators:
//     lines.extend(globals()[name](inst_name, placement))
// return lines
//
// A generator that is the module's own writes its lines straight into the
// result: its arguments are the placement's own, which pass its binding.
constexpr int kPlacementLine = __LINE__ + 1;
Ref placement_code(PyObject *const *args) {
    Lines lines;
    for (PyObject *const *name : kPlacementGenerators) {
        const Ref generator = lookup_global(*name);
        if (!generator) {
            return {};
        }
        if (const FunctionDef *def = own_def(generator.get());
            def != nullptr && def->emit != nullptr) {
            if (def->emit(args[0], args[1], lines) < 0) {
                add_traceback(def->code);
                return {};
            }
            continue;
        }
        const Ref part = call(generator.get(), args, 2);
        // Any iterable is taken, as list.extend takes it.
        if (!part || lines.extend(part.get()) < 0) {
            return {};
        }
    }
    return lines.take();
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

// import quillmask.read.from_yaml_gen
// quillmask.read.from_yaml_gen._generate_placement_code = globals()["_generate_placement_code"]
constexpr int kApplyLine = __LINE__ + 1;
Ref apply(PyObject *const * /*args*/) {
    const Ref upstream = upstream_generator_module();
    if (!upstream) {
        return {};
    }
    const Ref replacement = lookup_global(names::generate_placement_code);
    if (!replacement ||
        PyObject_SetAttr(upstream.get(), names::generate_placement_code, replacement.get()) < 0) {
        return {};
    }
    return Ref::borrow(Py_None);
}

} // namespace

constinit FunctionDef generate_placement_code_def = define_placement(
    "_generate_placement_code", "Generate placement code that matches from_yaml.py behaviour.",
    placement_code, {kFile, kPlacementLine});

constinit FunctionDef apply_def =
    define("apply", {}, "None", "Monkey-patch quillmask's from_yaml_gen module.", apply,
           {kFile, kApplyLine});

} // namespace fygp
