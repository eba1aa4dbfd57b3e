"""Frame after frame, render(), filter() and a frames() step allocate nothing
in the extension beyond the new array numpy makes when out= is not given.

Runs with the allocation counter preloaded (ctest's python.allocations,
tests/allocations), which counts apart what the extension's library asks
for; the interpreter's own allocations are its business."""

import ctypes

import numpy as np
import pytest

import mosset


class Counts(ctypes.Structure):
    _fields_ = [("total", ctypes.c_uint64), ("module", ctypes.c_uint64),
                ("thread_start", ctypes.c_uint64), ("watched", ctypes.c_uint64),
                ("bytes", ctypes.c_uint64)]


def counter():
    process = ctypes.CDLL(None)
    try:
        begin, end = process.mosset_alloc_begin, process.mosset_alloc_end
    except AttributeError:
        pytest.skip("runs with the allocation counter preloaded")
    end.restype = Counts
    return begin, end


def layer(width, height):
    """A picture whose left columns are clear."""
    picture = np.full((height, width, 4), 90, np.uint8)
    picture[:, :7, 3] = 0
    return picture


def render_steps(renderer, values, moving):
    frame = 0
    while True:
        yield renderer.render(frame=frame if moving else 0, **values)
        frame += 1


def filter_steps(renderer, values, moving):
    picture = layer(values.pop("width"), values.pop("height"))
    frame = 0
    while True:
        yield renderer.filter(picture, frame=frame if moving else 0, **values)
        frame += 1


def frames_steps(renderer, values, moving):
    if not moving:
        values["evolution_speed"] = 0
    for _, frame in renderer.frames("0-99", **values):
        yield frame


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("filled", [True, False], ids=["out", "new"])
@pytest.mark.parametrize("steps", [render_steps, filter_steps, frames_steps],
                         ids=["render", "filter", "frames"])
@pytest.mark.parametrize("width, height, moving", [(1080, 1920, False), (1366, 768, True)])
def test_a_warm_frame_allocates_nothing(width, height, moving, steps, filled, threads):
    begin, end = counter()
    renderer = mosset.Renderer(threads=threads)
    values = dict(pattern="crystals", width=width, height=height, evolution_speed=90)
    if filled:
        values["out"] = np.empty((height, width, 4), np.uint8)
    frames = steps(renderer, values, moving)
    for _ in range(2):
        next(frames)
    begin()
    for _ in range(4):
        next(frames)
    counts = end()
    assert counts.watched == 0, (counts.watched, counts.module, counts.total)
