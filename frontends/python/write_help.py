"""Writes the package's help texts (_help.py) and type stubs (__init__.pyi)
from the loaded module's registry, so that help(mosset.render) shows every
keyword with the range and default the module registers.

Usage: write_help.py PACKAGE_DIR   (with the built package on PYTHONPATH)
"""

import sys
import textwrap
from pathlib import Path

# The built package, not the source folder this script sits in.
sys.path[:] = [p for p in sys.path if Path(p or ".").resolve() != Path(__file__).parent.resolve()]
from mosset import _mosset  # noqa: E402

KINDS = {
    "popup": "str | int",
    "checkbox": "bool | str",
    "fixed": "float | str",
    "integer": "int | str",
    "angle": "float | str",
    "point": "tuple[float, float] | str",
}


def wrap(text, indent="    "):
    return textwrap.fill(text, width=78, initial_indent=indent, subsequent_indent=indent + "  ",
                         break_on_hyphens=False)


def keyword_lines(params):
    lines = []
    for param in params:
        names = " / ".join(param["keywords"])
        purpose = param["purpose"]
        if param["choices"]:
            purpose += ": " + ", ".join(param["choices"]) + ", or the menu number"
        lines.append(wrap(f"{names}: {purpose}. [{param['label']}: {param['details']}]"))
    return lines


def request_lines(defaults, layer, frame):
    lines = []
    if layer:
        lines += [
            wrap(f"width, height: the layer's size in pixels (default {defaults['width']} x "
                 f"{defaults['height']}, 1 to {defaults['max_side']}); the layer is the "
                 "built-in colour picture, as without --input."),
        ]
    lines += [
        wrap("quality: \"high\" (the default) or \"draft\", or 1 or 0."),
        wrap("downsample: horizontal downsampling of the request, \"NUM/DEN\" or (num, den) "
             "(default 1/1)."),
        wrap(f"threads: workers of this call (1 to {defaults['max_threads']}; default the "
             "renderer's)."),
    ]
    if frame:
        lines.append(wrap("frame: the frame number (default 0), as --frames N."))
    lines += [
        wrap(f"fps: frames per second, a number or \"NUM/DEN\" (default {defaults['fps']})."),
        wrap("evolution_speed: evolution degrees added per second (default 0)."),
        wrap("loop: N, a seamless N-frame loop: turns cycle_evolution on and sets the speed "
             "so that frame N equals frame 0 (not with evolution_speed)."),
        wrap("preset: a preset file (JSON) as --preset reads it; keywords override it."),
    ]
    return lines


def main():
    folder = Path(sys.argv[1])
    renderer = _mosset.Renderer(1, None)
    params = renderer.params()
    defaults = _mosset.DEFAULTS
    keywords = "\n".join(keyword_lines(params))

    texts = {
        "RENDER": "\n".join([
            "render(*, out=None, **values) -> numpy.ndarray",
            "",
            "One frame as an (height, width, 4) uint8 array of R, G, B, A bytes, equal",
            "to `mosset render` with the same options. out= takes an array of that shape",
            "(packed pixels) to fill instead of a new one, and returns it.",
            "Refused values raise ValueError with the command's message.",
            "",
            "Keywords:",
            keywords,
            *request_lines(defaults, layer=True, frame=True),
        ]),
        "FILTER": "\n".join([
            "filter(image, *, out=None, **values) -> numpy.ndarray",
            "",
            "The pattern on `image`, an (h, w, 3) or (h, w, 4) uint8 array (RGB is",
            "opaque), equal to `mosset render --input` of that picture. The mosaic kinds",
            "(crystallize, crystallize-hq) take their colours from it; the grey kinds keep",
            "its alpha and leave pixels of alpha 0 zero. Other shapes raise ValueError,",
            "other dtypes TypeError. Keywords as for render(), without width and height.",
            "",
            "Keywords:",
            keywords,
            *request_lines(defaults, layer=False, frame=True),
        ]),
        "FRAMES": "\n".join([
            "frames(frames=None, *, image=None, out=None, **values) -> iterator of (n, array)",
            "",
            "The frames of a list written as --frames takes it (\"0-119\", \"0-99:5\",",
            "\"1,5,9\"; a number or a sequence of numbers too), each as (frame number,",
            "array), equal to `mosset render --frames`. With loop=N the frames loop as",
            "--loop N does; without a list, as without --frames: frame 0, or 0 to N-1 with",
            "loop=N.",
            "image= renders on a picture as filter() does. out= fills and yields that one",
            "array for every frame. Ctrl+C stops between frames.",
            "",
            "Keywords:",
            keywords,
            *request_lines(defaults, layer=True, frame=False),
        ]),
        "PARAMS": "\n".join([
            "params() -> list of dict",
            "",
            "One dict per parameter of the module's registry, in the panel's order:",
            "name (as registered), index (its place in the module's list, as ui() gives",
            "it), label (as hosts show it), description, unit, option",
            "(the keyword), keywords (all its names), kind (popup, checkbox, fixed,",
            "integer, angle, point), purpose, default, min, max, slider_min, slider_max",
            "(user units, None where the kind has no range), details (as the command's",
            "help shows them), and for popups choices (the words it takes),",
            "choice_names and choice_numbers (the menu numbers).",
        ]),
        "UI": "\n".join([
            "ui(*, pattern=None, tiling=None, cycle_evolution=None) -> list of dict",
            "",
            "The module's parameter UI update on the defaults changed by these values, as",
            "`mosset ui` shows it: for each parameter it updated, index, parameter,",
            "enabled, name, shown_as and ui_flags.",
        ]),
    }
    with open(folder / "_help.py", "w", encoding="utf-8") as out:
        out.write('"""Help texts written at build time from the module\'s registry."""\n\n')
        for name, text in texts.items():
            out.write(f"{name} = {text!r}\n")

    stub = [
        '"""Type stubs of the mosset package (written from the module\'s registry)."""',
        "",
        "from collections.abc import Iterable, Iterator",
        "from fractions import Fraction",
        "from os import PathLike",
        "from typing import Any, Literal",
        "",
        "import numpy",
        "import numpy.typing",
        "",
        "Frame = numpy.typing.NDArray[numpy.uint8]",
        "",
    ]
    patterns = next(p for p in params if p["option"] == "pattern")["choices"]
    stub.append("Pattern = Literal[" + ", ".join(repr(c) for c in patterns) + "] | str | int")
    stub.append("")
    args = []
    for param in params:
        kind = "Pattern" if param["option"] == "pattern" else KINDS[param["kind"]]
        if param["choices"] and param["option"] != "pattern":
            kind = "Literal[" + ", ".join(repr(c) for c in param["choices"]) + "] | str | int"
        for keyword in param["keywords"]:
            args.append(f"{keyword}: {kind} = ...")
    request = [
        "quality: Literal['high', 'draft', 0, 1] | str = ...",
        "downsample: str | tuple[int, int] | Fraction = ...",
        "threads: int = ...",
        "fps: float | str | tuple[int, int] | Fraction = ...",
        "evolution_speed: float | str = ...",
        "loop: int = ...",
        "preset: str | PathLike[str] = ...",
    ]
    size = ["width: int = ...", "height: int = ..."]
    frame = ["frame: int = ..."]

    def signature(name, head, extra, result):
        parts = head + ["*", "out: Frame | None = None"] + args + extra + request
        return [f"def {name}(", *[f"    {p}," for p in parts], f") -> {result}: ..."]

    functions = {
        "render": ([], size + frame, "Frame"),
        "filter": (["image: Frame"], frame, "Frame"),
        "frames": (["frames: str | int | Iterable[int] | None = None"],
                   ["image: Frame | None = None"] + size, "Iterator[tuple[int, Frame]]"),
    }
    for name, (head, extra, result) in functions.items():
        stub += signature(name, head, extra, result) + [""]
    stub += [
        "def params() -> list[dict[str, Any]]: ...",
        "def ui(*, pattern: Pattern = ..., tiling: bool | str = ...,",
        "       cycle_evolution: bool | str = ...) -> list[dict[str, Any]]: ...",
        "def about() -> str: ...",
        "",
        "class Renderer:",
        "    def __init__(self, threads: int = 0, module: str | PathLike[str] | None = None)"
        " -> None: ...",
        "    @property",
        "    def module_path(self) -> str: ...",
        "    @property",
        "    def threads(self) -> int: ...",
    ]
    for name, (head, extra, result) in functions.items():
        stub += ["    " + line for line in signature(name, ["self"] + head, extra, result)]
    stub += [
        "    def params(self) -> list[dict[str, Any]]: ...",
        "    def ui(self, *, pattern: Pattern = ..., tiling: bool | str = ...,",
        "           cycle_evolution: bool | str = ...) -> list[dict[str, Any]]: ...",
        "    def about(self) -> str: ...",
        "",
    ]
    (folder / "__init__.pyi").write_text("\n".join(stub), encoding="utf-8")


if __name__ == "__main__":
    main()
