"""A script is told in its output when the solver deletes particles."""

import re


def never():
    return False


def write(obj, name, value):
    meta = obj.metautil
    index = meta.property_index(name)
    kind = meta.get_typename(index)
    assert getattr(meta, "set_property_" + kind)(index, value) is True, name


def test_particles_deleted_by_the_solver_show_in_the_scripts_output(manager, scene, capsys):
    liquid = scene.create_object("Merix Solver", "falling")
    write(liquid, "spacing", 0.05)
    # A fixed step and deletion on a CFL violation: the block in free fall soon moves more than a spacing a step.
    write(liquid, "adaptive", False)
    write(liquid, "timestep", 0.02)
    write(liquid, "on CFL violation", "DeleteParticles")
    source = scene.create_object("Volume Source", "block")
    write(source, "scale", (0.2, 0.2, 0.2))
    write(source, "fill method", "uniform")
    write(source, "fill type", "all")
    capsys.readouterr()
    manager.simulate(0, 75, never, None)
    lines = [line for line in capsys.readouterr().out.splitlines() if "deleted by the solver" in line]
    particles, _ = liquid._bufferset(manager)
    with memoryview(particles[0]["Position"]) as view:
        left = view.shape[0]
    del particles
    assert left < 64
    assert lines, "the deletion was not reported"
    reported = [re.match(r'^Warning: "falling": (\d+) particles? deleted by the solver up to frame (\d+) '
                         r'\([0-9.]+ s\): (\d+) for moving too far in one step \(CFL violation\); (\d+) since the start '
                         r'of the run\.$', line) for line in lines]
    assert all(reported), lines
    counts = [int(match.group(1)) for match in reported]
    assert sum(counts) == 64 - left
    assert [int(match.group(3)) for match in reported] == counts
    assert int(reported[-1].group(4)) == 64 - left
    frames = [int(match.group(2)) for match in reported]
    assert frames == sorted(set(frames)), "one line per frame at most"
