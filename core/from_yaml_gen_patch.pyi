""
    "Patch for quillmask's from_yaml_gen._generate_placement_code."
    ""

    from quillmask
        .schematic import Placement

            TYPE_CHECKING : bool __test__ : dict[str, object]

                                            def
                                            _format_value(value : object) -> str
    : ... def _get_anchor_point_code(inst_name : str, anchor : str)
        ->str : ... def _get_anchor_value_code(inst_name : str, anchor : str, coord : str)
        ->str : ... def _generate_position_code(value : str | float, coord : str)
        ->str : ... def _generate_rotation_code(inst_name : str, placement : Placement)
        ->list[str] : ... def _generate_mirror_code(inst_name : str, placement : Placement)
        ->list[str] : ... def _generate_move_code(inst_name : str, placement : Placement)
        ->list[str] : ... def _generate_placement_code(inst_name : str, placement : Placement)
        ->list[str] : ... def apply()
        ->None : ...
