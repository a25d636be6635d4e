// The nine module functions, in the order the module body binds them.
#pragma once

#include "function.hpp"

#include <array>

namespace fygp {

// Upstream helper re-exports (reexports.cpp).
extern FunctionDef format_value_def;
extern FunctionDef get_anchor_point_code_def;
extern FunctionDef get_anchor_value_code_def;
extern FunctionDef generate_position_code_def;
// Placement line generators (generators.cpp).
extern FunctionDef generate_rotation_code_def;
extern FunctionDef generate_mirror_code_def;
extern FunctionDef generate_move_code_def;
// Assembly and installation (patch.cpp).
extern FunctionDef generate_placement_code_def;
extern FunctionDef apply_def;

inline constexpr std::array module_functions = {
    &format_value_def,           &get_anchor_point_code_def,   &get_anchor_value_code_def,
    &generate_position_code_def, &generate_rotation_code_def,  &generate_mirror_code_def,
    &generate_move_code_def,     &generate_placement_code_def, &apply_def,
};

} // namespace fygp
