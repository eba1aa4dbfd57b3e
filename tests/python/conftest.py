"""Shared helpers: the mosset command run as users run it, and PNG files
read and written without any imaging package, so a frame is compared with
the command's byte for byte."""

import os
import struct
import subprocess
import zlib
from pathlib import Path

import numpy as np
import pytest

import mosset

COMMAND = os.environ.get("MOSSET_COMMAND", "mosset")


def _unfilter(rows, width, channels):
    out = np.zeros((len(rows), width, channels), dtype=np.uint8)
    previous = np.zeros((width, channels), dtype=np.uint8)
    for y, (kind, line) in enumerate(rows):
        line = np.frombuffer(line, dtype=np.uint8).reshape(width, channels)
        if kind == 0:
            current = line.copy()
        elif kind == 1:
            current = np.cumsum(line, axis=0, dtype=np.uint8)
        elif kind == 2:
            current = line + previous
        else:
            current = np.zeros_like(line)
            up = previous.astype(np.int32)
            left = np.zeros(channels, dtype=np.int32)
            corner = np.zeros(channels, dtype=np.int32)
            for x in range(width):
                if kind == 3:
                    predictor = (left + up[x]) // 2
                else:
                    p = left + up[x] - corner
                    pa, pb, pc = abs(p - left), abs(p - up[x]), abs(p - corner)
                    predictor = np.where((pa <= pb) & (pa <= pc), left,
                                         np.where(pb <= pc, up[x], corner))
                left = (line[x].astype(np.int32) + predictor) & 0xFF
                corner = up[x]
                current[x] = left
        out[y] = current
        previous = current
    return out


def read_png(data):
    """An 8-bit PNG (grey, grey+alpha, RGB or RGBA) as an (h, w, 4) array."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, chunks, header = 8, [], None
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and interlace == 0
    channels = {0: 1, 2: 3, 4: 2, 6: 4}[colour]
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels + 1
    rows = [(raw[y * stride], raw[y * stride + 1:(y + 1) * stride]) for y in range(height)]
    pixels = _unfilter(rows, width, channels)
    if channels == 1:
        pixels = np.repeat(pixels, 3, axis=2)
    elif channels == 2:
        pixels = np.concatenate([np.repeat(pixels[:, :, :1], 3, axis=2), pixels[:, :, 1:]], 2)
    if pixels.shape[2] == 3:
        pixels = np.concatenate([pixels, np.full(pixels.shape[:2] + (1,), 255, np.uint8)], 2)
    return pixels


def write_png(path, pixels):
    """An (h, w, 3) or (h, w, 4) uint8 array as a PNG without filters."""
    height, width, channels = pixels.shape
    raw = b"".join(b"\x00" + pixels[y].tobytes() for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", width, height, 8, 6 if channels == 4 else 2, 0, 0, 0)
    Path(path).write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                           chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def run_command(*args, cwd=None):
    """`mosset render ARGS -o -` as an (h, w, 4) array."""
    done = subprocess.run([COMMAND, "render", "--quiet", *args, "-o", "-"], cwd=cwd,
                          capture_output=True, check=False)
    assert done.returncode == 0, done.stderr.decode()
    return read_png(done.stdout)


def command_error(*args):
    """What `mosset render ARGS` says when it refuses them."""
    done = subprocess.run([COMMAND, "render", "--quiet", *args, "-o", "x.png", "--dry-run"],
                          capture_output=True, text=True, check=False)
    assert done.returncode == 2, done.stdout + done.stderr
    return done.stderr.strip().removeprefix("mosset: ")


def command_frames(folder, *args):
    """`mosset render ARGS -o NAME_####.png`: {frame: array}."""
    done = subprocess.run([COMMAND, "render", "--quiet", *args, "-o", "f_####.png"], cwd=folder,
                          capture_output=True, check=False)
    assert done.returncode == 0, done.stderr.decode()
    return {int(p.stem[2:]): read_png(p.read_bytes()) for p in sorted(Path(folder).glob("f_*.png"))}


@pytest.fixture(scope="session")
def renderer():
    return mosset.Renderer()
