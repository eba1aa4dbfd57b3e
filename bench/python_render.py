"""A frame rendered from Python next to the runtime's own render of it.

    PYTHONPATH=build/python python3 bench/python_render.py build/bin/mosset [FRAMES]

For each kind at 1920 x 1080, on one thread and on every core: the median
time of mosset.render(out=...) (planning, the render command, the pixels
converted to RGBA) and of mosset.render() (a new array each frame), and the
median time of the render command alone as `mosset render --stats` reports
it for the same frames (PNG level 0, so that writing steals little). Prints
a Markdown table with the ratio Python / runtime.
"""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import mosset

KINDS = ["bubbles", "crystals-hq", "plates", "crystallize-hq", "tubular"]
WIDTH, HEIGHT = 1920, 1080


def python_times(renderer, kind, threads, frames, out):
    times = []
    for frame in range(frames):
        start = time.perf_counter()
        renderer.render(pattern=kind, width=WIDTH, height=HEIGHT, frame=frame,
                        evolution_speed=30, threads=threads, out=out)
        times.append(time.perf_counter() - start)
    return statistics.median(times[1:])


def runtime_times(command, kind, threads, frames):
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        done = subprocess.run(
            [command, "render", "--stats", "--pattern", kind, "--width", str(WIDTH), "--height",
             str(HEIGHT), "--frames", f"0-{frames - 1}", "--evolution-speed", "30", "--threads",
             str(threads), "--png-compression", "0", "-o", os.path.join(d, "f_####.png")],
            capture_output=True, text=True, check=True)
    times = [float(ms) / 1e3 for ms in re.findall(r"frame \d+: ([0-9.]+) ms", done.stdout)]
    return statistics.median(times[1:])


def main():
    command = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    cores = os.cpu_count()
    renderer = mosset.Renderer()
    out = np.empty((HEIGHT, WIDTH, 4), np.uint8)
    print(f"load average before: {os.getloadavg()[0]:.1f} on {cores} cores\n")
    print("| kind | threads | runtime ms | Python out= ms | ratio | Python new array ms | ratio |")
    print("|---|---|---|---|---|---|---|")
    for kind in KINDS:
        for threads in (1, cores):
            runtime = runtime_times(command, kind, threads, frames)
            filled = python_times(renderer, kind, threads, frames, out)
            fresh = python_times(renderer, kind, threads, frames, None)
            print(f"| {kind} | {threads} | {runtime * 1e3:.1f} | {filled * 1e3:.1f} | "
                  f"{filled / runtime:.2f} | {fresh * 1e3:.1f} | {fresh / runtime:.2f} |")
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
