// The list of the interned names and literal texts of the module.
#pragma once

// The package's version, which the build passes from the package metadata.
#ifndef FYGP_VERSION
#error "FYGP_VERSION must be defined by the build (CMakeLists.txt)"
#endif

// X(identifier, text). One list, expanded once to declare the names and once to
// create them, so that the two can never disagree.
// NOLINTNEXTLINE(cppcoreguidelines-macro-usage): only a macro list can name variables
#define FYGP_NAMES(X)                                                                              \
    X(rotation, "rotation")                                                                        \
    X(mirror, "mirror")                                                                            \
    X(port, "port")                                                                                \
    X(x, "x")                                                                                      \
    X(y, "y")                                                                                      \
    X(xmin, "xmin")                                                                                \
    X(xmax, "xmax")                                                                                \
    X(ymin, "ymin")                                                                                \
    X(ymax, "ymax")                                                                                \
    X(dx, "dx")                                                                                    \
    X(dy, "dy")                                                                                    \
    X(format_value, "_format_value")                                                               \
    X(get_anchor_point_code, "_get_anchor_point_code")                                             \
    X(get_anchor_value_code, "_get_anchor_value_code")                                             \
    X(generate_position_code, "_generate_position_code")                                           \
    X(generate_rotation_code, "_generate_rotation_code")                                           \
    X(generate_mirror_code, "_generate_mirror_code")                                               \
    X(generate_move_code, "_generate_move_code")                                                   \
    X(generate_placement_code, "_generate_placement_code")                                         \
    X(TYPE_CHECKING, "TYPE_CHECKING")                                                              \
    X(Placement, "Placement")                                                                      \
    X(typing, "typing")                                                                            \
    X(quillmask, "quillmask")                                                                      \
    X(quillmask_schematic, "quillmask.schematic")                                                  \
    X(upstream_module, "quillmask.read.from_yaml_gen")                                             \
    X(read, "read")                                                                                \
    X(from_yaml_gen, "from_yaml_gen")                                                              \
    X(module_name, "tessarin.core.from_yaml_gen_patch")                                            \
    X(builtins, "builtins")                                                                        \
    X(dunder_builtins, "__builtins__")                                                             \
    X(dunder_name, "__name__")                                                                     \
    X(dunder_loader, "__loader__")                                                                 \
    X(dunder_file, "__file__")                                                                     \
    X(dunder_package, "__package__")                                                               \
    X(dunder_path, "__path__")                                                                     \
    X(dunder_test, "__test__")                                                                     \
    X(dunder_version, "__version__")                                                               \
    X(version, FYGP_VERSION)                                                                       \
    X(loader, "loader")                                                                            \
    X(origin, "origin")                                                                            \
    X(parent, "parent")                                                                            \
    X(submodule_search_locations, "submodule_search_locations")                                    \
    X(name, "name")                                                                                \
    X(return_, "return")                                                                           \
    X(replace, "replace")                                                                          \
    X(co_argcount, "co_argcount")                                                                  \
    X(co_nlocals, "co_nlocals")                                                                    \
    X(co_varnames, "co_varnames")                                                                  \
    X(add_note, "add_note")                                                                        \
    X(dunder_debug, "__debug__")                                                                   \
    X(unicodedata, "unicodedata")                                                                  \
    X(normalize, "normalize")                                                                      \
    X(NFKC, "NFKC")                                                                                \
    X(subclass_note, "Subclasses of built-in types are refused here: the argument must be "        \
                     "exactly str, which is stricter than the type-hint standard (PEP 484) asks.")
