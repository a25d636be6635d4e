// Assembly of the placement lines from the three generators, and apply(),
// which installs the assembling function into the upstream generator module.
#include "function.hpp"
#include "functions.hpp"
#include "imports.hpp"
#include "instance_name.hpp"
#include "lines.hpp"
#include "names.hpp"
#include "ref.hpp"
#include "state.hpp"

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

// refuse an instance name that is not an identifier, or is a keyword
// lines = []
// lines.extend(_generate_rotation_code(inst_name, placement))
// lines.extend(_generate_mirror_code(inst_name, placement))
// lines.extend(_generate_move_code(inst_name, placement))
// return lines
constexpr int kPlacementLine = __LINE__ + 1;
Ref placement_code(PyObject *const *args) {
    // Tested once here: the module's own generators, entered directly, take
    // the name as tested.
    if (check_instance_name(args[0]) < 0) {
        return {};
    }
    Lines lines;
    for (PyObject *const *name : kPlacementGenerators) {
        const Ref generator = lookup_global(*name);
        if (!generator || add_lines_of(generator.get(), args, lines) < 0) {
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
        top = imports::import_module(names::upstream_module, nullptr);
        if (!top) {
            return {};
        }
    }
    const Ref read = imports::fetch_from(top.get(), names::read);
    if (!read) {
        return {};
    }
    return imports::fetch_from(read.get(), names::from_yaml_gen);
}

// import quillmask.read.from_yaml_gen
// quillmask.read.from_yaml_gen._generate_placement_code = _generate_placement_code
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

constinit const FunctionDef generate_placement_code_def = define_placement(
    "_generate_placement_code", "Generate placement code that matches from_yaml.py behaviour.",
    placement_code, {kFile, kPlacementLine});

constinit const FunctionDef apply_def =
    define("apply", {}, "None", "Monkey-patch quillmask's from_yaml_gen module.", apply,
           {kFile, kApplyLine});

} // namespace fygp
