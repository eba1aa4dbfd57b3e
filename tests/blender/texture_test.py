"""The add-on in Blender as people use it: enabled, a texture added to the
selected cube of the factory scene, then frames changed, a setting changed,
and the file saved and opened again. Every time the image's bytes must be
mosset.render's frame. Run by `blender -b --factory-startup --python`."""

import sys
import tempfile
from pathlib import Path

import addon_utils
import bpy
import numpy as np

import mosset

failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
        print("FAIL:", what, file=sys.stderr)


def image_bytes(image):
    width, height = image.size
    floats = np.empty(width * height * 4, np.float32)
    image.pixels.foreach_get(floats)
    # Blender's rows go up from the bottom.
    return np.rint(floats * 255).astype(np.uint8).reshape(height, width, 4)[::-1]


def check_frame(image, what, **values):
    expected = mosset.render(**values)
    got = image_bytes(image)
    check(got.shape == expected.shape and np.array_equal(got, expected), what)


addon_utils.enable("mosset_texture", default_set=True, handle_error=None)
check("mosset_texture" in bpy.context.preferences.addons, "the add-on is enabled")

scene = bpy.context.scene
cube = bpy.data.objects["Cube"]
bpy.ops.object.select_all(action="DESELECT")
cube.select_set(True)
bpy.context.view_layer.objects.active = cube
scene.frame_set(scene.frame_start)
# 1366 x 768 is too slow for Blender's pixel access on two cores; an odd
# small size shows row order and stride faults as well.
size = dict(width=123, height=71)
look = dict(pattern="crystals-hq", size=19.5, seed=5, offset=(3, -4))
result = bpy.ops.mosset.add_texture(evolution_speed=90, **look, **size)
check(result == {"FINISHED"}, f"add_texture finished ({result})")

image = bpy.data.images.get("Mosset")
check(image is not None, "the image is called Mosset")
check(image.colorspace_settings.name == "sRGB", "the image is marked sRGB")
check(not image.is_float, "the image holds bytes")
check(image.packed_file is not None, "the image is packed")
material = cube.active_material
check(material is not None and any(getattr(n, "image", None) == image
                                   for n in material.node_tree.nodes),
      "the selected cube's material uses the image")
check(image.mosset.pattern == "crystals-hq" and image.mosset.size == 19.5,
      "the settings are the operator's")

fps = scene.render.fps / scene.render.fps_base
check_frame(image, "frame_start shows frame 0", frame=0, fps=fps, evolution_speed=90, **look,
            **size)
scene.frame_set(scene.frame_start + 10)
check_frame(image, "frame_start + 10 shows frame 10", frame=10, fps=fps, evolution_speed=90,
            **look, **size)
image.mosset.size = 33
check_frame(image, "a changed size re-renders at once", frame=10, fps=fps, evolution_speed=90,
            **dict(look, size=33), **size)
image.mosset.loop = 24
scene.frame_set(scene.frame_start + 30)
check_frame(image, "a loop wraps as --loop does", frame=30, fps=fps, loop=24,
            **dict(look, size=33), **size)
image.mosset.usage = "DATA"
check(image.colorspace_settings.name == "Non-Color", "data is marked Non-Color")
check_frame(image, "a Non-Color image keeps the bytes", frame=30, fps=fps, loop=24,
            **dict(look, size=33), **size)



class Layout:
    """Records what the panel draws (a background Blender has no windows)."""

    def __init__(self, shown):
        self.shown, self.enabled = shown, True

    def row(self):
        return Layout(self.shown)

    def prop(self, data, name, text=None):
        self.shown[name] = (text, self.enabled)

    def operator(self, name):
        self.shown[name] = None


class Space:
    image = image


class Context:
    space_data = Space()


panel = sys.modules["mosset_texture"].MOSSET_PT_image
image.mosset.pattern = "plates"
image.mosset.tiling = False
shown = {}
panel.draw(type("Panel", (), {"layout": Layout(shown)})(), Context())
check(shown.get("contrast") == ("Sharpness", True), f"the panel calls contrast as the module does "
      f"({shown.get('contrast')})")
check(shown.get("cells_horizontal", (None, True))[1] is False,
      "the panel greys out what the module disables")
image.mosset.pattern = "crystals-hq"

with tempfile.TemporaryDirectory() as folder:
    path = str(Path(folder) / "scene.blend")
    # Saved twice: the second time the image has not changed since the first.
    bpy.ops.wm.save_as_mainfile(filepath=path)
    bpy.ops.wm.save_as_mainfile(filepath=path)
    # What the file holds, as Blender without the add-on would show it.
    addon_utils.disable("mosset_texture")
    bpy.ops.wm.open_mainfile(filepath=path)
    image = bpy.data.images.get("Mosset")
    check(image is not None and image.packed_file is not None, "the saved file holds the image")
    if image is not None:
        check_frame(image, "the saved file holds the frame on show", frame=30, fps=fps, loop=24,
                    **dict(look, size=33), **size)
    addon_utils.enable("mosset_texture", default_set=True, handle_error=None)
    bpy.ops.wm.open_mainfile(filepath=path)
    image = bpy.data.images.get("Mosset")
    check(image is not None and image.packed_file is not None, "the saved file holds the image")
    if image is not None:
        check_frame(image, "the opened file shows its frame", frame=30, fps=fps, loop=24,
                    **dict(look, size=33), **size)
        bpy.context.scene.frame_set(bpy.context.scene.frame_start + 5)
        check_frame(image, "the opened file animates", frame=5, fps=fps, loop=24,
                    **dict(look, size=33), **size)

if failures:
    sys.exit(f"{len(failures)} checks failed")
print("mosset_texture: all checks passed")
