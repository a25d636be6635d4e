"""The texts a probe description gives, kept for when the installed
generator cannot be asked which names its code uses.

``RELEASED`` is what the released generator's ``from_yaml_to_code`` writes
for ``safety.PROBE`` (no function name given), with its own placement lines;
``PATCHED`` what it writes with this package's patch in effect.  The names
they bind and read are the ones an instance must not have, when the installed
generator cannot be imported or refuses the probe.  The tests hold both to
the texts written for the probe.
"""

# The texts are kept exactly as written: their long lines included.
# ruff: noqa: E501
RELEASED = '''import quillmask as qm
from quillmask.component import Component
from quillmask.library import active_library
from quillmask.labels import add_label


@qm.cell
def create_component() -> Component:
    """Create probe component."""
    lib = active_library()
    c = Component()

    # Create instances
    probe_a = c.add_ref(lib.cell('probe_cell', length=1), name='probe_a')
    probe_b = c.add_ref(lib.cell('probe_cell'), name='probe_b')
    probe_d = c.add_ref(lib.cell('probe_cell'), name='probe_d')
    probe_e = c.add_ref(lib.cell('probe_cell'), name='probe_e')
    probe_f = c.add_ref(lib.cell('probe_cell'), name='probe_f')
    probe_g = c.add_ref(lib.cell('probe_cell'), name='probe_g')
    probe_h = c.add_ref(lib.cell('probe_cell'), name='probe_h')

    # Place instances and make connections
    _target_xmin = 0.0
    _x_offset = _target_xmin - probe_a.xmin
    _target_ymax = 1.0
    _y_offset = _target_ymax - probe_a.ymax
    probe_a.rotate(90.0).mirror().move((_x_offset + 0, _y_offset + 0))
    probe_b.rotate(30.0, center=probe_b.ports['o1'].center).mirror(p1=(probe_b.ports['o2'].x, 0), p2=(probe_b.ports['o2'].x, 1)).move((-probe_b.ports['o1'].center[0] + probe_a.ports['o1'].x + 1.0, -probe_b.ports['o1'].center[1] + probe_a.dsize_info.east + 0))
    _target_xmax = probe_b.ports['o1'].x
    _x_offset = _target_xmax - probe_d.xmax
    _target_ymin = 0.0
    _y_offset = _target_ymin - probe_d.ymin
    probe_d.mirror(p1=(2.5, 0), p2=(2.5, 1)).move((_x_offset + 0, _y_offset + 2.0))
    probe_g.move((0.0 + 0, probe_d.ports['o2'].y + 0))
    probe_e.mirror(p1=(probe_e.ports['o1'].x, 0), p2=(probe_e.ports['o1'].x, 1)).move((-probe_e.ports['o1'].center[0] + 1.0 + 0, -probe_e.ports['o1'].center[1] + 2.0 + 0))
    probe_h.connect('o1', other=probe_e, other_port_name='o2')
    _target_xmin = 0.0
    _x_offset = _target_xmin - probe_f.xmin
    probe_f.move((-probe_f.ports['o1'].center[0] + _x_offset + 0, -probe_f.ports['o1'].center[1] + 0))

    # Add routes
    # Route: probe_route
    lib.routers['bundle'](c, ports1=[probe_a.ports['o2']], ports2=[probe_b.ports['o2']])


    # Add instance labels
    add_label(c, probe_a, instance_name='probe_a')
    add_label(c, probe_b, instance_name='probe_b')
    add_label(c, probe_d, instance_name='probe_d')
    add_label(c, probe_e, instance_name='probe_e')
    add_label(c, probe_f, instance_name='probe_f')
    add_label(c, probe_g, instance_name='probe_g')
    add_label(c, probe_h, instance_name='probe_h')

    # Expose ports
    c.add_port('probe_port', port=probe_a.ports['o1'])

    c.name = 'probe'

    return c'''

PATCHED = '''import quillmask as qm
from quillmask.component import Component
from quillmask.library import active_library
from quillmask.labels import add_label


@qm.cell
def create_component() -> Component:
    """Create probe component."""
    lib = active_library()
    c = Component()

    # Create instances
    probe_a = c.add_ref(lib.cell('probe_cell', length=1), name='probe_a')
    probe_b = c.add_ref(lib.cell('probe_cell'), name='probe_b')
    probe_d = c.add_ref(lib.cell('probe_cell'), name='probe_d')
    probe_e = c.add_ref(lib.cell('probe_cell'), name='probe_e')
    probe_f = c.add_ref(lib.cell('probe_cell'), name='probe_f')
    probe_g = c.add_ref(lib.cell('probe_cell'), name='probe_g')
    probe_h = c.add_ref(lib.cell('probe_cell'), name='probe_h')

    # Place instances and make connections
    probe_a.rotate(90.0)
    probe_a.dcplx_trans *= probe_a.dcplx_trans.__class__(1, 0, True, 0, 0)
    _target_xmin = 0.0
    _x_offset = _target_xmin - probe_a.xmin
    _target_ymax = 1.0
    _y_offset = _target_ymax - probe_a.ymax
    probe_a.move((_x_offset + 0, _y_offset + 0))
    probe_b.rotate(30.0, center=probe_b.ports['o1'].center)
    probe_b.dmirror_x(probe_b.ports['o2'].x)
    probe_b.move((-probe_b.ports['o1'].center[0] + probe_a.ports['o1'].x + 1.0, -probe_b.ports['o1'].center[1] + probe_a.dsize_info.east + 0))
    probe_d.dmirror_x(x=probe_d.x)
    _target_xmax = probe_b.ports['o1'].x
    _x_offset = _target_xmax - probe_d.xmax
    _target_ymin = 0.0
    _y_offset = _target_ymin - probe_d.ymin
    probe_d.move((_x_offset + 0, _y_offset + 2.0))
    raise ValueError('probe_g: a placement with x cannot also set xmin')
    probe_e.dmirror_x(x=probe_e.ports['o1'].x)
    probe_e.move((-probe_e.ports['o1'].center[0] + 1.0 + 0, -probe_e.ports['o1'].center[1] + 2.0 + 0))
    probe_h.connect('o1', other=probe_e, other_port_name='o2')
    raise ValueError('probe_f: a placement with a port cannot also set xmin')

    # Add routes
    # Route: probe_route
    lib.routers['bundle'](c, ports1=[probe_a.ports['o2']], ports2=[probe_b.ports['o2']])


    # Add instance labels
    add_label(c, probe_a, instance_name='probe_a')
    add_label(c, probe_b, instance_name='probe_b')
    add_label(c, probe_d, instance_name='probe_d')
    add_label(c, probe_e, instance_name='probe_e')
    add_label(c, probe_f, instance_name='probe_f')
    add_label(c, probe_g, instance_name='probe_g')
    add_label(c, probe_h, instance_name='probe_h')

    # Expose ports
    c.add_port('probe_port', port=probe_a.ports['o1'])

    c.name = 'probe'

    return c'''
