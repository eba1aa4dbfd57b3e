"""Mosset's cellular patterns as numpy arrays.

    import mosset
    frame = mosset.render(pattern="crystals-hq", size=42, width=640, height=360)
    frame.shape, frame.dtype          # (360, 640, 4) uint8, bytes R, G, B, A

Every frame equals the one ``mosset render`` writes with the same options.
Keyword names are the command's option names with ``_`` for ``-``
(``cells_horizontal`` for ``--cells-horizontal``); values are checked as the
command checks them, and a refused value raises ValueError with the
command's message. ``help(mosset.render)`` lists every keyword.

The module functions share one default Renderer, made on first use; make a
Renderer of your own to choose the worker threads or the module file.
"""

import threading as _threading

from . import _mosset

try:
    from . import _help
except ImportError:  # a source tree without the build's texts
    _help = None

__all__ = ["Renderer", "render", "filter", "frames", "params", "ui", "about"]


def _doc(name):
    return getattr(_help, name, "") if _help is not None else ""


class Renderer:
    """A loaded effect module that Python threads may share.

    Renderer(threads=0, module=None): ``threads`` workers render each frame
    (0: every core; a call's ``threads=`` overrides it for that call);
    ``module`` is the path of libmosset.so, found as the mosset command finds
    it when None ($MOSSET_MODULE, beside the package, the installed layout).
    Renders release the GIL, so several threads render at once.
    """

    __slots__ = ("_renderer",)

    def __init__(self, threads=0, module=None):
        self._renderer = _mosset.Renderer(threads, None if module is None else str(module))

    @property
    def module_path(self):
        """The file of the loaded effect module."""
        return self._renderer.module_path

    @property
    def threads(self):
        """The workers asked for at construction (0: every core)."""
        return self._renderer.threads

    def render(self, *, out=None, **values):
        return self._renderer.render(out=out, **values)

    def filter(self, image, *, out=None, **values):
        return self._renderer.filter(image, out=out, **values)

    def frames(self, frames=None, *, image=None, out=None, **values):
        return self._renderer.frames(frames, image=image, out=out, **values)

    def params(self):
        return self._renderer.params()

    def ui(self, **values):
        return self._renderer.ui(**values)

    def about(self):
        """The module's about text, as ``mosset about`` prints it."""
        return self._renderer.about()

    render.__doc__ = _doc("RENDER")
    filter.__doc__ = _doc("FILTER")
    frames.__doc__ = _doc("FRAMES")
    params.__doc__ = _doc("PARAMS")
    ui.__doc__ = _doc("UI")


_default = None
_default_lock = _threading.Lock()


def _renderer():
    global _default
    renderer = _default
    if renderer is None:
        with _default_lock:
            if _default is None:
                _default = Renderer()
            renderer = _default
    return renderer


def render(*, out=None, **values):
    return _renderer().render(out=out, **values)


def filter(image, *, out=None, **values):  # noqa: A001 - the command's own word
    return _renderer().filter(image, out=out, **values)


def frames(frames=None, *, image=None, out=None, **values):
    return _renderer().frames(frames, image=image, out=out, **values)


def params():
    return _renderer().params()


def ui(**values):
    return _renderer().ui(**values)


def about():
    """The module's about text, as ``mosset about`` prints it."""
    return _renderer().about()


render.__doc__ = _doc("RENDER")
filter.__doc__ = _doc("FILTER")
frames.__doc__ = _doc("FRAMES")
params.__doc__ = _doc("PARAMS")
ui.__doc__ = _doc("UI")
