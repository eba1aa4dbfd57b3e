"""Values are checked as the command checks them; the registry, the UI
update and the about text are the command's."""

import json
import subprocess
from fractions import Fraction

import numpy as np
import pytest

from conftest import COMMAND, command_error

# A refused keyword value and the command option that refuses the same.
REFUSALS = [
    (dict(size=5000), ["--size", "5000"]),
    (dict(size=1.99), ["--size", "1.99"]),
    (dict(pattern="voronoi"), ["--pattern", "voronoi"]),
    (dict(pattern=6), ["--pattern", "6"]),  # the menu's separator
    (dict(invert="maybe"), ["--invert", "maybe"]),
    (dict(cells_horizontal=2.5), ["--cells-horizontal", "2.5"]),
    (dict(seed=-1), ["--seed", "-1"]),
    (dict(offset="1"), ["--offset", "1"]),
    (dict(disperse=float("nan")), ["--disperse", "nan"]),
    (dict(width=0), ["--width", "0"]),
    (dict(quality="best"), ["--quality", "best"]),
    (dict(downsample="0/1"), ["--downsample", "0/1"]),
    (dict(threads=0), ["--threads", "0"]),
    (dict(fps=0), ["--fps", "0"]),
    (dict(frame=-1), ["--frames", "-1"]),
    (dict(loop=12, evolution_speed=5), ["--loop", "12", "--evolution-speed", "5"]),
    (dict(loop=12, cycle_evolution=False), ["--loop", "12", "--cycle-evolution", "off"]),
    (dict(evolution_speed=1e9, frame=100), ["--evolution-speed", "1000000000", "--frames", "100"]),
    (dict(preset="/nonexistent/p.json"), ["--preset", "/nonexistent/p.json"]),
]


@pytest.mark.parametrize("values, options", REFUSALS, ids=[o[0] for _, o in REFUSALS])
def test_refusals_raise_the_commands_message(renderer, values, options):
    with pytest.raises(ValueError) as refused:
        renderer.render(**values)
    assert str(refused.value) == command_error(*options)


@pytest.mark.parametrize("frame", [100, -1, 10**12])
def test_a_frame_of_the_last_settings_is_refused_as_by_the_command(renderer, frame):
    renderer.render(evolution_speed=1e9, frame=0, width=8, height=8)
    with pytest.raises(ValueError) as refused:
        renderer.render(evolution_speed=1e9, frame=frame, width=8, height=8)
    assert str(refused.value) == command_error("--evolution-speed", "1000000000", "--frames",
                                               str(frame), "--width", "8", "--height", "8")


def test_frame_lists_are_refused_as_by_frames(renderer):
    for frames in ["5-1", "0-3,2", "x"]:
        with pytest.raises(ValueError) as refused:
            renderer.frames(frames)
        assert str(refused.value) == command_error("--frames", frames)


@pytest.mark.parametrize("call, error", [
    (lambda r: r.render(colour=3), TypeError),
    (lambda r: r.render(size=[60]), TypeError),
    (lambda r: r.render(size=None), TypeError),
    (lambda r: r.render(offset=(1, 2, 3)), ValueError),
    (lambda r: r.filter(np.zeros((4, 4, 4), np.uint8), width=4), TypeError),
    (lambda r: r.render(frames="0-3"), TypeError),
    (lambda r: r.frames("0-3", frame=2), TypeError),
    (lambda r: r.frames([0.5]), TypeError),
    (lambda r: r.filter(np.zeros((4, 4, 4), np.float32)), TypeError),
    (lambda r: r.filter([[[0, 0, 0]]]), TypeError),
    (lambda r: r.filter(np.zeros((4, 4), np.uint8)), ValueError),
    (lambda r: r.filter(np.zeros((4, 4, 2), np.uint8)), ValueError),
    (lambda r: r.filter(np.zeros((0, 4, 3), np.uint8)), ValueError),
    (lambda r: r.render(width=8, height=8, out=np.zeros((8, 8, 4), np.int16)), TypeError),
    (lambda r: r.render(width=8, height=8, out=np.zeros((8, 9, 4), np.uint8)), ValueError),
    (lambda r: r.render(width=8, height=8, out=np.zeros((8, 8, 8), np.uint8)[:, :, :4]),
     ValueError),
    (lambda r: r.render(width=8, height=8, out=np.zeros((8, 8, 4), np.uint8).T.copy().T),
     ValueError),
    (lambda r: r.ui(size=3), TypeError),
])
def test_wrong_arguments(renderer, call, error):
    with pytest.raises(error):
        call(renderer)


def test_values_of_other_numeric_types(renderer):
    expected = renderer.render(width=40, height=30, size=12.5, seed=3, fps="25/2", frame=3,
                               evolution_speed=10, offset=(2, 3))
    same = renderer.render(width=np.int64(40), height=30, size=np.float32(12.5), seed=np.uint8(3),
                           fps=Fraction(25, 2), frame=3, evolution_speed="10",
                           offset=np.array([2.0, 3.0]))
    assert np.array_equal(same, expected)
    assert np.array_equal(renderer.render(width=40, height=30, fps=(25, 2), frame=3,
                                          evolution_speed=10, size=12.5, seed=3, offset="2,3"),
                          expected)


def test_presets_are_read_as_by_the_command(renderer, tmp_path):
    preset = tmp_path / "p.json"
    preset.write_text(json.dumps({"pattern": "Crystals HQ", "Size": 17, "Invert": True}))
    with_preset = renderer.render(preset=str(preset), width=50, height=20, seed=4)
    direct = renderer.render(pattern="crystals-hq", size=17, invert=True, width=50, height=20,
                             seed=4)
    assert np.array_equal(with_preset, direct)


def command_json(*args):
    return json.loads(subprocess.run([COMMAND, *args], capture_output=True, text=True,
                                     check=True).stdout)


def test_params_follow_the_registry(renderer):
    registry = {p["name"]: p for p in command_json("params", "--json")}
    params = renderer.params()
    assert [p["option"] for p in params][:3] == ["pattern", "invert", "contrast"]
    for param in params:
        entry = registry[param["name"]]
        assert param["kind"] == entry["kind"]
        if "valid" in entry:
            assert [param["min"], param["max"]] == entry["valid"]
            assert [param["slider_min"], param["slider_max"]] == entry["slider"]
        if entry["kind"] == "popup":
            named = [c for c in entry["choices"] if c != "(-"]
            assert param["choice_names"] == named
            default = entry["choices"][entry["defaultRaw"] - 1]
            assert param["choices"][named.index(default)] == param["default"]
        elif entry["kind"] == "point":
            assert list(param["default"]) == entry["default"]
        else:
            assert param["default"] == entry["default"]
    size = next(p for p in params if p["option"] == "size")
    assert (size["default"], size["min"], size["max"]) == (60, 2, 2000)
    contrast = next(p for p in params if p["option"] == "contrast")
    assert contrast["keywords"] == ["contrast", "sharpness"]


def test_ui_and_about_are_the_commands(renderer):
    shown = command_json("ui", "--pattern", "plates", "--tiling", "on", "--json")
    got = renderer.ui(pattern="plates", tiling=True)
    assert [(s["index"], s["enabled"], s["shownAs"]) for s in shown] == \
        [(s["index"], s["enabled"], s["shown_as"]) for s in got]
    with pytest.raises(ValueError) as refused:
        renderer.ui(pattern="nothing")
    assert "--pattern" in str(refused.value)
    about = subprocess.run([COMMAND, "about"], capture_output=True, text=True, check=True).stdout
    assert renderer.about().strip() == about.strip()


def test_help_lists_every_keyword_with_its_range():
    import mosset

    text = " ".join(mosset.render.__doc__.split())
    for param in mosset.params():
        assert param["option"] in text and param["details"].split(";")[0] in text
    assert "2 to 2000" in text and "width, height" in text
    assert mosset.Renderer.frames.__doc__.startswith("frames(")


def test_the_module_is_found_as_the_command_finds_it(tmp_path):
    import os
    import sys

    import mosset

    missing = tmp_path / "none.so"
    with pytest.raises(RuntimeError) as refused:
        mosset.Renderer(module=missing)
    assert str(missing) in str(refused.value)
    # $MOSSET_MODULE wins over the module beside the package, as for the
    # command; without it the build tree's module is found.
    code = "import mosset; print(mosset.Renderer().module_path)"
    env = dict(os.environ, MOSSET_MODULE=str(missing))
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert done.returncode != 0 and str(missing) in done.stderr
    env.pop("MOSSET_MODULE")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          check=True)
    assert done.stdout.strip().endswith("libmosset.so")
