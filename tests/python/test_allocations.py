"""render(out=...) frame after frame allocates nothing in the extension.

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


@pytest.mark.parametrize("threads", [0, 1])
@pytest.mark.parametrize("width, height, moving", [(1080, 1920, False), (1366, 768, True)])
def test_render_into_out_allocates_nothing(width, height, moving, threads):
    begin, end = counter()
    renderer = mosset.Renderer(threads=threads)
    out = np.empty((height, width, 4), np.uint8)
    values = dict(pattern="crystals", width=width, height=height, evolution_speed=90, out=out)
    for frame in range(2):
        renderer.render(frame=frame if moving else 0, **values)
    begin()
    for frame in range(2, 6):
        renderer.render(frame=frame if moving else 0, **values)
    counts = end()
    assert counts.watched == 0, (counts.watched, counts.module, counts.total)
