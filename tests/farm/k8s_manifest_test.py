#!/usr/bin/env python3
"""The manifest of `mosset farm k8s` parses as YAML and is an Indexed Job
whose container runs the render of one chunk per completion index, with the
arguments literal after Kubernetes' $(VAR) expansion. There is no cluster
here, so the Job itself is not run.

Usage: k8s_manifest_test.py MOSSET_BINARY
"""

import os
import re
import subprocess
import sys
import tempfile

import yaml


def fail(message):
    print(f"k8s manifest test FAILED: {message}", file=sys.stderr)
    sys.exit(1)


def expand(word):
    """A command word as Kubernetes hands it to the container: $$ is one $,
    and $(NAME) is the variable NAME, which a literal word must not hold."""
    out, i = "", 0
    while i < len(word):
        if word.startswith("$$", i):
            out, i = out + "$", i + 2
        elif re.match(r"\$\([A-Za-z_][A-Za-z0-9_]*\)", word[i:]):
            fail(f"Kubernetes would expand a variable in {word!r}")
        else:
            out, i = out + word[i], i + 1
    return out


def main():
    mosset = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory(prefix="mosset-k8s.") as work:
        # A folder name that a shell, YAML and Kubernetes each would change.
        folder = "frames $(HOME) 'q' \"d\" #: x"
        os.mkdir(os.path.join(work, folder))
        output = f"{folder}/f_####.png"
        run = subprocess.run(
            [mosset, "farm", "k8s", "--frames", "0-99", "--seed", "3", "--workers", "5",
             "--retries", "2", "--image", "registry.example/mosset:1", "--volume", "frames",
             "--mount-path", "/data", "--job-name", "cells-1", "-o", output],
            cwd=work, capture_output=True, text=True, check=False)
        if run.returncode != 0:
            fail(f"mosset farm k8s exited {run.returncode}: {run.stderr}")
        try:
            job = yaml.safe_load(run.stdout)
        except yaml.YAMLError as error:
            fail(f"the manifest is not YAML: {error}\n{run.stdout}")

    expected = {
        ("apiVersion",): "batch/v1",
        ("kind",): "Job",
        ("metadata", "name"): "cells-1",
        ("spec", "completionMode"): "Indexed",
        ("spec", "completions"): 20,  # 100 frames in chunks of 5
        ("spec", "parallelism"): 5,
        ("spec", "backoffLimitPerIndex"): 2,
        ("spec", "template", "spec", "restartPolicy"): "Never",
    }
    for keys, value in expected.items():
        node = job
        for key in keys:
            node = node.get(key) if isinstance(node, dict) else None
        if node != value:
            fail(f"{'.'.join(keys)} is {node!r}, not {value!r}")

    pod = job["spec"]["template"]["spec"]
    (container,) = pod["containers"]
    (volume,) = pod["volumes"]
    (mount,) = container["volumeMounts"]
    if container["image"] != "registry.example/mosset:1":
        fail(f"image {container['image']!r}")
    if volume["persistentVolumeClaim"]["claimName"] != "frames" or mount["name"] != volume["name"]:
        fail(f"volume {volume!r} mounted as {mount!r}")
    if mount["mountPath"] != "/data" or container["workingDir"] != "/data":
        fail("the volume is not the working folder")

    command = [expand(word) for word in container["command"]]
    want = ["mosset", "render", "--seed", "3", "--frames", "0-99", "--output", output,
            "--chunk-size", "5", "--chunk-index-env", "JOB_COMPLETION_INDEX",
            "--skip-existing"]
    if command[:2] != want[:2] or any(word not in command for word in want):
        fail(f"the command {command!r} lacks some of {want!r}")
    for option, value in (("--frames", "0-99"), ("--output", output), ("--chunk-size", "5"),
                          ("--chunk-index-env", "JOB_COMPLETION_INDEX")):
        if command[command.index(option) + 1] != value:
            fail(f"{option} is not followed by {value!r} in {command!r}")
    print("k8s manifest test: an Indexed Job of 20 completions, parsed")


if __name__ == "__main__":
    main()
