"""A frame rendered from Python next to the runtime's own render of it.

    PYTHONPATH=build-bench/python python3 bench/python_render.py build-bench/bin/mosset \\
        [FRAMES] [CORE]

For every kind at 1920 x 1080, frame for frame in turn: mosset.render(out=...)
(planning, the render, the pixels turned into RGBA), mosset.render() (a new
array each frame) and the runtime's own render of the same frame of the
command's plan on the same built-in picture, into a reused frame, without
files (mosset_runtime_frames, beside the command). On one thread both
processes are pinned to one core (CORE, else the last this process may use),
where they take turns; then on every core, unpinned. Interleaving frame by
frame gives both sides the same load however it drifts; the 1-minute load
average is printed before and after. Prints Markdown tables of medians and
the ratios Python / runtime.
"""

import os
import statistics
import subprocess
import sys
import time

import numpy as np

import mosset

WIDTH, HEIGHT = 1920, 1080
EVOLUTION_SPEED = 30  # degrees per second: every frame differs


class RuntimeFrames:
    """mosset_runtime_frames, asked for one frame at a time."""

    def __init__(self, command, threads):
        program = os.path.join(os.path.dirname(os.path.abspath(command)), "mosset_runtime_frames")
        self.process = subprocess.Popen(
            [program, str(WIDTH), str(HEIGHT), str(threads)], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, text=True, bufsize=1)

    def render(self, kind, frame):
        self.process.stdin.write(f"{kind} {frame} {EVOLUTION_SPEED}\n")
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError(f"mosset_runtime_frames stopped at {kind} frame {frame}")
        return float(answer)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(renderer, runtime, kind, threads, frames, out):
    """Median seconds of (render(out=), render(), the runtime), frame for frame."""
    values = dict(pattern=kind, width=WIDTH, height=HEIGHT, evolution_speed=EVOLUTION_SPEED,
                  threads=threads)
    filled, fresh, own = [], [], []
    for frame in range(frames + 1):  # frame 0 warms all three up
        filled.append(timed(lambda: renderer.render(frame=frame, out=out, **values)))
        fresh.append(timed(lambda: renderer.render(frame=frame, **values)))
        own.append(runtime.render(kind, frame))
    return [statistics.median(times[1:]) for times in (filled, fresh, own)]


def table(renderer, command, kinds, threads, frames, out):
    runtime = RuntimeFrames(command, threads)
    print("| kind | runtime ms | Python out= ms | ratio | Python new array ms | ratio |")
    print("|---|---:|---:|---:|---:|---:|")
    try:
        for name, kind in kinds:
            filled, fresh, own = measure(renderer, runtime, kind, threads, frames, out)
            print(f"| {name} | {own * 1e3:.2f} | {filled * 1e3:.2f} | {filled / own:.2f} | "
                  f"{fresh * 1e3:.2f} | {fresh / own:.2f} |", flush=True)
    finally:
        runtime.close()


def main():
    command = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    allowed = sorted(os.sched_getaffinity(0))
    core = int(sys.argv[3]) if len(sys.argv) > 3 else allowed[-1]
    cores = len(allowed)
    renderer = mosset.Renderer()
    pattern = next(p for p in renderer.params() if p["option"] == "pattern")
    kinds = list(zip(pattern["choice_names"], pattern["choices"]))
    out = np.empty((HEIGHT, WIDTH, 4), np.uint8)

    print(f"1920 x 1080, {frames} frames of each kind; load average "
          f"{os.getloadavg()[0]:.1f} on {os.cpu_count()} cores\n")
    print(f"One thread, pinned to core {core}:\n")
    os.sched_setaffinity(0, {core})  # the runtime's process inherits it
    table(renderer, command, kinds, 1, frames, out)
    os.sched_setaffinity(0, set(allowed))
    print(f"\n{cores} threads, unpinned:\n")
    table(renderer, command, kinds, cores, frames, out)
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
