// The nine module functions, in the order the module body binds them.
#pragma once

#include "function.hpp"

#include <array>

namespace fygp {

// Upstream helper re-exports (reexports.cpp).
extern const FunctionDef format_value_def;
extern const FunctionDef get_anchor_point_code_def;
extern const FunctionDef get_anchor_value_code_def;
extern const FunctionDef generate_position_code_def;
// Placement line generators (generators.cpp).
extern const FunctionDef generate_rotation_code_def;
extern const FunctionDef generate_mirror_code_def;
extern const FunctionDef generate_move_code_def;
// Assembly and installation (patch.cpp).
extern const FunctionDef generate_placement_code_def;
extern const FunctionDef apply_def;

inline constexpr std::array module_functions = {
    &format_value_def,           &get_anchor_point_code_def,   &get_anchor_value_code_def,
    &generate_position_code_def, &generate_rotation_code_def,  &generate_mirror_code_def,
    &generate_move_code_def,     &generate_placement_code_def, &apply_def,
};

} // namespace fygp
