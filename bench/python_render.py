"""A frame rendered from Python next to the runtime's own render of it.

    PYTHONPATH=build/python python3 bench/python_render.py build/bin/mosset [FRAMES]

For each kind at 1920 x 1080, on one thread and on every core: the median
time of mosset.render(out=...) (planning, the render command, the pixels
converted to RGBA) and of mosset.render() (a new array each frame); the
runtime's own render of a frame as mosset_bench (beside the command) times
it, Mosset/<Kind>/3x3, without files; and the render command alone as
`mosset render --stats` reports it for the same frames (PNG level 0, so that
writing steals little, though it shares the workers). Prints a Markdown
table with the ratios Python / runtime.
"""

import json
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
BENCH_NAMES = {"bubbles": "Bubbles", "crystals-hq": "CrystalsHQ", "plates": "Plates",
               "crystallize-hq": "CrystallizeHQ", "tubular": "Tubular"}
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


def bench_times(command):
    """{(kind, threads): seconds} from mosset_bench, or {} without it."""
    bench = os.path.join(os.path.dirname(command), "mosset_bench")
    if not os.path.exists(bench):
        return {}
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "bench.json")
        names = "|".join(BENCH_NAMES.values())
        subprocess.run([bench, f"--benchmark_filter=^Mosset/({names})/3x3/",
                        "--benchmark_min_time=0.3", f"--benchmark_out={out}",
                        "--benchmark_out_format=json"], capture_output=True, check=True)
        with open(out, encoding="utf-8") as data:
            results = json.load(data)["benchmarks"]
    scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    times = {}
    for kind, name in BENCH_NAMES.items():
        for result in results:
            match = re.match(rf"Mosset/{name}/3x3/threads:(\d+)", result["name"])
            if match:
                times[(kind, int(match.group(1)))] = result["real_time"] * scale[result["time_unit"]]
    return times


def ms(seconds):
    return "-" if seconds is None else f"{seconds * 1e3:.1f}"


def ratio(a, b):
    return "-" if b is None else f"{a / b:.2f}"


def main():
    command = sys.argv[1]
    frames = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    cores = os.cpu_count()
    renderer = mosset.Renderer()
    out = np.empty((HEIGHT, WIDTH, 4), np.uint8)
    print(f"load average before: {os.getloadavg()[0]:.1f} on {cores} cores\n")
    runtime = bench_times(command)
    print("| kind | threads | runtime ms | command --stats ms | Python out= ms | ratio | "
          "Python new array ms | ratio |")
    print("|---|---|---|---|---|---|---|---|")
    for kind in KINDS:
        for threads in (1, cores):
            alone = runtime.get((kind, threads))
            stats = runtime_times(command, kind, threads, frames)
            filled = python_times(renderer, kind, threads, frames, out)
            fresh = python_times(renderer, kind, threads, frames, None)
            print(f"| {kind} | {threads} | {ms(alone)} | {ms(stats)} | {ms(filled)} | "
                  f"{ratio(filled, alone)} | {ms(fresh)} | {ratio(fresh, alone)} |")
    print(f"\nload average after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
