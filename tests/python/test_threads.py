"""Threads sharing a Renderer, the GIL while a frame renders, and Ctrl+C
between frames."""

import _thread
import collections
import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import mosset

SETTINGS = [dict(pattern=p, seed=s, size=17, width=211, height=97, frame=s, evolution_speed=40)
            for p in ["crystals-hq", "crystallize-hq", "tubular", "plates"] for s in range(3)]


def test_threads_share_a_renderer():
    renderer = mosset.Renderer(threads=2)
    expected = [renderer.render(**values) for values in SETTINGS]
    with ThreadPoolExecutor(max_workers=6) as pool:
        # Every thread renders every setting, so frames of one size are
        # taken from and handed back to the spares at once.
        results = list(pool.map(lambda i: [renderer.render(**v) for v in SETTINGS[i:] + SETTINGS[:i]],
                                range(6)))
    for i, frames in enumerate(results):
        for frame, want in zip(frames, expected[i:] + expected[:i]):
            assert np.array_equal(frame, want)


def test_the_gil_is_released_while_a_frame_renders():
    renderer = mosset.Renderer(threads=1)
    renderer.render(width=8, height=8)
    done = threading.Event()
    worker = threading.Thread(target=lambda: (renderer.render(pattern="crystals-hq", width=1920,
                                                              height=1080), done.set()))
    steps = 0
    worker.start()
    while not done.is_set():
        steps += 1
    worker.join()
    # A render that kept the GIL would let this loop run only between the
    # interpreter's switch points, a handful of times.
    assert steps > 10000


def test_ctrl_c_stops_between_frames():
    renderer = mosset.Renderer(threads=1)
    frames = renderer.frames("0-9999", width=320, height=180, evolution_speed=30)
    threading.Timer(0.1, _thread.interrupt_main).start()
    # deque consumes the iterator in C, where only the iterator itself can
    # notice the interrupt.
    with pytest.raises(KeyboardInterrupt):
        collections.deque(frames, maxlen=0)
    assert 0 < frames.__length_hint__() < 10000
