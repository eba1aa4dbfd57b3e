"""Mosset Texture: animated cellular pattern textures from the mosset package.

An image made by Add Mosset Texture keeps its settings in ``image.mosset``
and shows, at Blender frame F, Mosset frame F - scene.frame_start at the
scene's frame rate, byte for byte the frame ``mosset render`` writes.
"""

bl_info = {
    "name": "Mosset Texture",
    "author": "The Mosset developers",
    "version": (1, 1, 0),
    "blender": (3, 4, 0),
    "location": "Image Editor > Image > New Mosset Texture; Image Editor sidebar > Mosset",
    "description": "Animated cellular pattern textures rendered by the Mosset effect module",
    "category": "Material",
}

import sys

import bpy
import numpy as np
from bpy.app.handlers import persistent

try:  # the package bundled in the add-on's zip
    from . import mosset
except ImportError:  # the python3-mosset package
    import mosset

IMAGE_NAME = "Mosset"
# Blender's own size for a new image.
DEFAULT_SIDE = 1024

_params = mosset.params()
# Re-renders of one image are held back while the operator fills in its
# settings one by one.
_filling = set()
# Output arrays by image size, reused from frame to frame.
_buffers = {}


def _property(param, update):
    common = dict(name=param["label"], description=param["description"], update=update)
    kind = param["kind"]
    if kind == "popup":
        items = [(word, name, "", number) for word, name, number in
                 zip(param["choices"], param["choice_names"], param["choice_numbers"])]
        return bpy.props.EnumProperty(items=items, default=param["default"], **common)
    if kind == "checkbox":
        return bpy.props.BoolProperty(default=param["default"], **common)
    if kind == "integer":
        return bpy.props.IntProperty(default=param["default"], min=param["min"],
                                     max=param["max"], soft_min=param["slider_min"],
                                     soft_max=param["slider_max"], **common)
    if kind == "fixed":
        return bpy.props.FloatProperty(default=param["default"], min=param["min"],
                                       max=param["max"], soft_min=param["slider_min"],
                                       soft_max=param["slider_max"], precision=3, **common)
    if kind == "angle":
        return bpy.props.FloatProperty(default=param["default"], step=100, precision=2, **common)
    if kind == "point":
        return bpy.props.FloatVectorProperty(size=2, default=param["default"], **common)
    raise ValueError(f"a parameter of kind {kind} has no Blender property")


def _annotations(update):
    """The settings as Blender properties, generated from the registry."""
    annotations = {p["option"]: _property(p, update) for p in _params}
    annotations["evolution_speed"] = bpy.props.FloatProperty(
        name="Evolution Speed", description="Evolution degrees added per second of the scene",
        default=0.0, step=100, update=update)
    annotations["loop"] = bpy.props.IntProperty(
        name="Loop", description="Frames of a seamless loop (turns Cycle Evolution on and sets "
        "the speed); 0 for none", default=0, min=0, max=10_000_000, soft_max=1000,
        update=update)
    annotations["usage"] = bpy.props.EnumProperty(
        name="Used As", description="Colour data (sRGB) or data read as numbers (Non-Color: "
        "bump, mask, factor)", items=[("COLOR", "Colour", "sRGB colour", 0),
                                      ("DATA", "Data", "Non-Color data: bump, mask, factor", 1)],
        default="COLOR", update=update)
    return annotations


def _values(settings):
    values = {}
    for param in _params:
        value = getattr(settings, param["option"])
        values[param["option"]] = tuple(value) if param["kind"] == "point" else value
    if settings.loop > 0:
        # The loop turns Cycle Evolution on, as --loop does.
        values["loop"] = settings.loop
        values.pop("cycle_evolution", None)
    else:
        values["evolution_speed"] = settings.evolution_speed
    return values


def frame_values(image, scene):
    """The keywords of mosset.render that give `image` at the scene's frame."""
    values = _values(image.mosset)
    values["width"], values["height"] = image.size
    values["fps"] = scene.render.fps / scene.render.fps_base
    # Frames before the scene's start show its first frame.
    values["frame"] = max(0, scene.frame_current - scene.frame_start)
    return values


def render_image(image, scene):
    """Fills `image` with its Mosset frame at the scene's current frame."""
    width, height = image.size
    key = (width, height)
    if key not in _buffers:
        if len(_buffers) >= 4:  # sizes no image has any more
            _buffers.clear()
        _buffers[key] = (np.empty((height, width, 4), np.uint8),
                         np.empty(height * width * 4, np.float32))
    frame, floats = _buffers[key]
    mosset.render(out=frame, **frame_values(image, scene))
    # Blender's rows go up from the bottom; a byte image takes floats of
    # byte / 255 back as those very bytes.
    np.multiply(frame[::-1], np.float32(1 / 255), out=floats.reshape(height, width, 4),
                casting="unsafe")
    image.pixels.foreach_set(floats)
    image.update()


def _colour_space(image):
    wanted = "sRGB" if image.mosset.usage == "COLOR" else "Non-Color"
    if image.colorspace_settings.name != wanted:
        image.colorspace_settings.name = wanted


def _changed(settings, context):
    image = settings.id_data
    if not settings.enabled or image.name in _filling:
        return
    # The colour space first: changing it afterwards would blank the image.
    _colour_space(image)
    _show(image, context.scene)


def _show(image, scene):
    try:
        render_image(image, scene)
    except (ValueError, RuntimeError) as error:
        # Blender's properties keep to the registry's ranges; what is left
        # (an evolution past what an angle holds) is reported, not raised
        # into Blender's handlers.
        print(f"Mosset texture {image.name!r}: {error}", file=sys.stderr)


# The settings the operator copies into a new image's.
SETTINGS = [p["option"] for p in _params] + ["evolution_speed", "loop", "usage"]


class MossetImageSettings(bpy.types.PropertyGroup):
    __annotations__ = {
        "enabled": bpy.props.BoolProperty(name="Mosset Texture", default=False,
                                          options={"HIDDEN"}),
        **_annotations(_changed),
    }


def _mosset_images():
    return [image for image in bpy.data.images if image.mosset.enabled]


@persistent
def _frame_changed(scene, depsgraph=None):
    for image in _mosset_images():
        _show(image, scene)


@persistent
def _file_loaded(_path):
    scene = bpy.context.scene
    if scene is not None:
        _frame_changed(scene)


@persistent
def _before_save(_path):
    # The packed copy holds the frame on show, so the file opens with it.
    # Packing an image whose pixels have not changed since would read its
    # file name instead, which it has none of, and drop the packed copy.
    for image in _mosset_images():
        if image.is_dirty or image.packed_file is None:
            image.pack()


def _material(image):
    material = bpy.data.materials.new(IMAGE_NAME)
    material.use_nodes = True
    nodes, links = material.node_tree.nodes, material.node_tree.links
    shader = nodes.get("Principled BSDF")
    texture = nodes.new("ShaderNodeTexImage")
    texture.image = image
    texture.location = (shader.location.x - 400, shader.location.y)
    if image.mosset.usage == "COLOR":
        links.new(texture.outputs["Color"], shader.inputs["Base Color"])
    else:
        bump = nodes.new("ShaderNodeBump")
        bump.location = (shader.location.x - 200, shader.location.y - 300)
        links.new(texture.outputs["Color"], bump.inputs["Height"])
        links.new(bump.outputs["Normal"], shader.inputs["Normal"])
    return material


class MOSSET_OT_add_texture(bpy.types.Operator):
    """Add an animated Mosset texture image (and a material using it on the selected meshes)"""

    bl_idname = "mosset.add_texture"
    bl_label = "New Mosset Texture"
    bl_options = {"REGISTER", "UNDO"}

    __annotations__ = {
        "width": bpy.props.IntProperty(name="Width", default=DEFAULT_SIDE, min=1,
                                       max=mosset._mosset.DEFAULTS["max_side"]),
        "height": bpy.props.IntProperty(name="Height", default=DEFAULT_SIDE, min=1,
                                        max=mosset._mosset.DEFAULTS["max_side"]),
        **_annotations(None),
    }

    def execute(self, context):
        image = bpy.data.images.new(IMAGE_NAME, self.width, self.height, alpha=True,
                                    float_buffer=False)
        settings = image.mosset
        _filling.add(image.name)
        try:
            for name in SETTINGS:
                value = getattr(self, name)
                setattr(settings, name, tuple(value) if hasattr(value, "__len__") and
                        not isinstance(value, str) else value)
            settings.enabled = True
        finally:
            _filling.discard(image.name)
        _colour_space(image)
        try:
            render_image(image, context.scene)
        except (ValueError, RuntimeError) as error:
            bpy.data.images.remove(image)
            self.report({"ERROR"}, str(error))
            return {"CANCELLED"}
        image.pack()
        meshes = [o for o in context.selected_objects if o.type == "MESH"]
        if meshes:
            material = _material(image)
            for mesh in meshes:
                if mesh.data.materials:
                    mesh.data.materials[0] = material
                else:
                    mesh.data.materials.append(material)
        return {"FINISHED"}


class MOSSET_PT_image(bpy.types.Panel):
    bl_label = "Mosset"
    bl_space_type = "IMAGE_EDITOR"
    bl_region_type = "UI"
    bl_category = "Mosset"

    def draw(self, context):
        layout = self.layout
        image = context.space_data.image
        if image is None or not image.mosset.enabled:
            layout.operator(MOSSET_OT_add_texture.bl_idname)
            return
        settings = image.mosset
        # What the module's own panel enables and calls each control now.
        state = {s["index"]: s for s in mosset.ui(pattern=settings.pattern,
                                                   tiling=settings.tiling,
                                                   cycle_evolution=settings.cycle_evolution)}
        for param in _params:
            shown = state.get(param["index"])
            row = layout.row()
            row.enabled = shown is None or shown["enabled"]
            text = param["label"]
            if shown is not None and shown["shown_as"].strip():
                text = shown["shown_as"]
            row.prop(settings, param["option"], text=text)
        layout.prop(settings, "evolution_speed")
        layout.prop(settings, "loop")
        layout.prop(settings, "usage")


def _image_menu(self, _context):
    self.layout.operator(MOSSET_OT_add_texture.bl_idname)


CLASSES = (MossetImageSettings, MOSSET_OT_add_texture, MOSSET_PT_image)
HANDLERS = ((bpy.app.handlers.frame_change_post, _frame_changed),
            (bpy.app.handlers.load_post, _file_loaded),
            (bpy.app.handlers.save_pre, _before_save))


def register():
    for cls in CLASSES:
        bpy.utils.register_class(cls)
    bpy.types.Image.mosset = bpy.props.PointerProperty(type=MossetImageSettings)
    bpy.types.IMAGE_MT_image.append(_image_menu)
    for handlers, handler in HANDLERS:
        if handler not in handlers:
            handlers.append(handler)


def unregister():
    for handlers, handler in HANDLERS:
        if handler in handlers:
            handlers.remove(handler)
    bpy.types.IMAGE_MT_image.remove(_image_menu)
    del bpy.types.Image.mosset
    for cls in reversed(CLASSES):
        bpy.utils.unregister_class(cls)
    _buffers.clear()
