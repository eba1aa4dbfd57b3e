"""Frames from Python against the mosset command's, byte for byte."""

import numpy as np
import pytest

import mosset
from conftest import command_frames, run_command, write_png

# (keywords, the same settings as command options), at sizes people use and
# at odd ones; every kind, both overflow ends, tiling and cycling.
CASES = [
    (dict(width=720, height=576), []),
    (dict(pattern="crystals", size=23.5, offset=(-7.25, 3), width=333, height=97),
     ["--pattern", "crystals", "--size", "23.5", "--offset", "-7.25,3"]),
    (dict(pattern="plates", sharpness=250, invert=True, width=161, height=90),
     ["--pattern", "plates", "--sharpness", "250", "--invert"]),
    (dict(pattern=4, seed=77, disperse=0.3, width=128, height=72),
     ["--pattern", "4", "--seed", "77", "--disperse", "0.3"]),
    (dict(pattern="crystallize", size=12, width=200, height=120),
     ["--pattern", "crystallize", "--size", "12"]),
    (dict(pattern="Pillow", overflow="wrap-back", contrast=420, width=96, height=96),
     ["--pattern", "Pillow", "--overflow", "wrap-back", "--contrast", "420"]),
    (dict(pattern="crystals-hq", evolution=123.4, width=137, height=77),
     ["--pattern", "crystals-hq", "--evolution", "123.4"]),
    (dict(pattern="plates-hq", tiling=True, cells_horizontal=3, cells_vertical=2, size=30,
          width=90, height=60),
     ["--pattern", "plates-hq", "--tiling", "on", "--cells-horizontal", "3",
      "--cells-vertical", "2", "--size", "30"]),
    (dict(pattern="static-plates-hq", overflow=2, width=100, height=40),
     ["--pattern", "static-plates-hq", "--overflow", "2"]),
    (dict(pattern="crystallize-hq", quality="draft", downsample="1/2", width=150, height=80),
     ["--pattern", "crystallize-hq", "--quality", "draft", "--downsample", "1/2"]),
    (dict(pattern="mixed-crystals", cycle_evolution="on", cycle=3, evolution=500, width=99,
          height=101),
     ["--pattern", "mixed-crystals", "--cycle-evolution", "on", "--cycle", "3",
      "--evolution", "500"]),
    (dict(pattern="tubular", frame=10, fps=24, evolution_speed=90, width=120, height=68),
     ["--pattern", "tubular", "--frames", "10", "--fps", "24", "--evolution-speed", "90"]),
    (dict(pattern="bubbles", frame=7, fps="30000/1001", loop=48, width=64, height=36),
     ["--pattern", "bubbles", "--frames", "7", "--fps", "30000/1001", "--loop", "48"]),
]


@pytest.mark.parametrize("values, options", CASES, ids=[str(i) for i in range(len(CASES))])
def test_render_equals_the_command(renderer, values, options):
    size = ["--width", str(values["width"]), "--height", str(values["height"])]
    expected = run_command(*options, *size)
    frame = renderer.render(**values)
    assert frame.dtype == np.uint8 and frame.shape == expected.shape
    assert np.array_equal(frame, expected)


def test_module_functions_use_the_default_renderer():
    expected = run_command("--pattern", "crystals", "--width", "1366", "--height", "768")
    assert np.array_equal(mosset.render(pattern="crystals", width=1366, height=768), expected)


def layer_picture(channels):
    """A colour gradient whose alpha ramps to 0 on the left."""
    y, x = np.mgrid[0:57, 0:83]
    picture = np.stack([x * 3, y * 4, 128 + x - y, np.minimum(255, 40 + 5 * y)], axis=2)
    picture[:, :5, 3] = 0
    return picture[:, :, :channels].astype(np.uint8)


@pytest.mark.parametrize("channels", [3, 4])
@pytest.mark.parametrize("pattern", ["crystals-hq", "crystallize-hq", "crystallize"])
def test_filter_equals_input(renderer, tmp_path, channels, pattern):
    picture = layer_picture(channels)
    write_png(tmp_path / "layer.png", picture)
    expected = run_command("--input", str(tmp_path / "layer.png"), "--pattern", pattern,
                           "--size", "9", cwd=tmp_path)
    assert np.array_equal(renderer.filter(picture, pattern=pattern, size=9), expected)
    # A view with strides of its own is read as the picture it shows.
    wide = np.zeros((57, 83 * 2, channels), np.uint8)
    wide[:, ::2] = picture
    assert np.array_equal(renderer.filter(wide[:, ::2], pattern=pattern, size=9), expected)


@pytest.mark.parametrize("frames, options", [
    ("0-5", ["--evolution-speed", "200"]),
    ("3-40:9", ["--evolution-speed", "45", "--fps", "12"]),
    ("0-11", ["--loop", "12", "--cycle", "2"]),
    ("10,12,13", ["--loop", "12"]),  # past the loop's end: frame N is frame 0
])
def test_frames_equal_the_command(renderer, tmp_path, frames, options):
    expected = command_frames(tmp_path, "--pattern", "plates", "--width", "80", "--height", "45",
                              "--frames", frames, *options)
    values = {o[2:].replace("-", "_"): v for o, v in zip(options[::2], options[1::2])}
    got = list(renderer.frames(frames, pattern="plates", width=80, height=45, **values))
    assert [n for n, _ in got] == list(expected)
    for n, frame in got:
        assert np.array_equal(frame, expected[n]), n


def test_render_frame_after_frame_equals_the_command(renderer, tmp_path):
    # An animation as scripts render it, the keywords the same but the
    # frame's: each frame is the command's, in any order, and a change of
    # any other keyword is seen.
    size = dict(width=160, height=90)
    options = ["--pattern", "crystals", "--width", "160", "--height", "90", "--fps", "25",
               "--frames", "0-3"]
    (tmp_path / "moving").mkdir()
    (tmp_path / "looping").mkdir()
    moving = command_frames(tmp_path / "moving", *options, "--evolution-speed", "45")
    looping = command_frames(tmp_path / "looping", *options, "--loop", "3")
    out = np.empty((90, 160, 4), np.uint8)
    for k in (0, 1, 3, 2, 1):
        renderer.render(pattern="crystals", evolution_speed=45, fps=25, frame=k, out=out, **size)
        assert np.array_equal(out, moving[k]), k
    for k in (3, 0, 2):
        renderer.render(pattern="crystals", loop=3, fps=25, frame=k, out=out, **size)
        assert np.array_equal(out, looping[k]), k
    renderer.render(pattern="crystals", evolution_speed=45, fps=25, frame=2, out=out, **size)
    assert np.array_equal(out, moving[2])
    assert np.array_equal(renderer.render(pattern="crystals", evolution_speed=45, fps=25,
                                          frame=np.int64(2), **size), moving[2])


def test_frames_take_numbers_and_an_image(renderer):
    picture = layer_picture(4)
    listed = [n for n, _ in renderer.frames(range(2, 8, 3), width=8, height=8)]
    assert listed == [2, 5]
    # Without a list, as without --frames: frame 0, or the whole loop.
    assert [n for n, _ in renderer.frames(width=8, height=8)] == [0]
    assert [n for n, _ in renderer.frames(width=8, height=8, loop=5)] == [0, 1, 2, 3, 4]
    one = dict(renderer.frames(4, image=picture, evolution_speed=30, pattern="crystallize-hq"))
    assert np.array_equal(
        one[4], renderer.filter(picture, frame=4, evolution_speed=30, pattern="crystallize-hq"))


def test_out_is_filled_whatever_it_held(renderer):
    # Grey kinds leave pixels of alpha 0 untouched: a reused frame must
    # come back as a fresh one would, not with the last frame's bytes.
    picture = layer_picture(4)
    fresh = renderer.filter(picture, pattern="bubbles")
    out = np.full(fresh.shape, 201, np.uint8)
    assert renderer.filter(picture, pattern="bubbles", out=out) is out
    assert np.array_equal(out, fresh)
    assert (out[:, :5] == 0).all()
    shared = np.full((45, 80, 4), 7, np.uint8)
    for n, frame in renderer.frames("0-2", width=80, height=45, evolution_speed=90, out=shared):
        assert frame is shared
        assert np.array_equal(frame, renderer.render(width=80, height=45, frame=n,
                                                     evolution_speed=90))


def test_a_reused_frame_over_clear_pixels_starts_fresh(renderer, tmp_path):
    # A frame rendered over an opaque layer keeps its bytes for the next
    # call of that size; a grey kind over clear pixels leaves their colour
    # as the frame held it, so there it must start as a fresh one.
    clear = layer_picture(4)
    opaque = clear.copy()
    opaque[:, :, 3] = np.maximum(opaque[:, :, 3], 1)
    write_png(tmp_path / "clear.png", clear)
    write_png(tmp_path / "opaque.png", opaque)
    pattern = ["--pattern", "bubbles", "--evolution-speed", "60", "--frames", "3"]
    expected = {
        "render": run_command(*pattern, "--width", "83", "--height", "57"),
        "clear": run_command("--input", str(tmp_path / "clear.png"), *pattern, cwd=tmp_path),
        "opaque": run_command("--input", str(tmp_path / "opaque.png"), *pattern, cwd=tmp_path),
    }
    values = dict(pattern="bubbles", evolution_speed=60)
    steps = {
        "render": lambda: renderer.render(width=83, height=57, frame=3, **values),
        "clear": lambda: renderer.filter(clear, frame=3, **values),
        "opaque": lambda: renderer.filter(opaque, frame=3, **values),
        "frames": lambda: next(iter(renderer.frames(3, image=clear, **values)))[1],
    }
    expected["frames"] = expected["clear"]
    for step in ["render", "clear", "render", "opaque", "clear", "clear", "render", "frames",
                 "opaque", "frames", "render"]:
        assert np.array_equal(steps[step](), expected[step]), step


def test_out_views_get_the_frame_whatever_their_rows(renderer):
    # Rows further apart than a row's pixels (a view into a wider array),
    # and rows in reverse order: each view gets the command's frame, and
    # the bytes around it stay as they were.
    expected = run_command("--pattern", "crystals", "--width", "83", "--height", "57")
    values = dict(pattern="crystals", width=83, height=57)
    wide = np.full((57, 90, 4), 7, np.uint8)
    renderer.render(out=wide[:, 3:86], **values)
    assert np.array_equal(wide[:, 3:86], expected)
    assert (wide[:, :3] == 7).all() and (wide[:, 86:] == 7).all()
    flipped = np.full((57, 83, 4), 7, np.uint8)
    renderer.render(out=flipped[::-1], **values)
    assert np.array_equal(flipped[::-1], expected)
