// The GEGL operations mosset:pattern (a source: the unbounded plane of the
// grey kinds) and mosset:filter (the pattern over its input layer). Their
// properties are made in class_init from the module's registry; every
// rectangle GEGL asks for is one render command of the stand-in runtime.
//
// Nothing here is global: the loaded module lives in the class structure,
// each node's values in its instance. No exception leaves a GObject or GEGL
// callback; failures are reported once per node as a GLib warning.
#define G_LOG_DOMAIN "mosset"
#include <babl/babl.h>
#include <dlfcn.h>
#include <gegl-plugin.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "module_host.h"
#include "mosset/imaging/image_io.h"
#include "mosset/options/param_values.h"

namespace {

using mosset::gegl::ChoiceNick;
using mosset::gegl::IsSeparatorChoice;
using mosset::gegl::ModuleHost;
using mosset::gegl::NamedParam;
using mosset::gegl::Rect;
using mosset::gegl::RenderWindow;
using mosset::gegl::RgbaPixels;
using mosset::gegl::ToFixed16;
using mosset::host::ParamInfo;
using mosset::host::ParamValues;

// Four bytes a pixel in the order of RgbaPixels::bytes, so the vectors of a Scratch go to
// gegl_buffer_get and gegl_buffer_set as they are. The pads, the reads and the writes share this
// one format.
constexpr const char* kFormat = "R'G'B'A u8";

// One GObject property; a point parameter gives two (x and y).
struct PropertySlot {
  // An index and not a pointer, so SetProperty and GetProperty find the parameter through the
  // class's own host on each call.
  std::size_t named = 0;  // index into ModuleHost::params()
  int axis = 0;           // 0, or 1 for x and 2 for y of a point
};

// Made in class_init, one for each operation class, so mosset:pattern and mosset:filter each load
// a ModuleHost of their own. ClassFinalize frees it together with the host, which is a plain
// owning pointer.
struct ClassData {
  bool isFilter = false;
  GObjectClass* objectClass = nullptr;
  ModuleHost* host = nullptr;  // null when the module could not be loaded
  std::string loadError;
  // Set by the first node that tells loadError; atomic because nodes may be made on several
  // threads.
  std::atomic<bool> loadTold{false};
  std::vector<PropertySlot> slots;  // property id - 1
  // The process that GeglOperationFilter supplies, saved before FilterClassInit puts its own in
  // that place. It stays null for mosset:pattern, which does not override the outer process.
  gboolean (*parentProcess)(GeglOperation*, GeglOperationContext*, const gchar*,
                            const GeglRectangle*, gint) = nullptr;
};

// Owned by one node, from InstanceInit to Finalize. Empty values mean that the class had no host
// when the node was made, which is what Ready tests.
struct NodeState {
  ParamValues values;
  // Not reset anywhere, so after a node's first report its later failures are silent, even with
  // another text.
  std::atomic<bool> reported{false};
};

// The parent structure has to come first: GObject casts the same address to the parent types. The
// state is a pointer because GObject allocates the instance as zeroed memory and runs no C++
// constructor for it.
struct PatternOp {
  GeglOperationSource parent;
  NodeState* state;
};
struct PatternOpClass {
  GeglOperationSourceClass parent;
  ClassData* data;
};
struct FilterOp {
  GeglOperationFilter parent;
  NodeState* state;
};
struct FilterOpClass {
  GeglOperationFilterClass parent;
  ClassData* data;
};

// Both operations keep the same two pointers after their parent structures.
ClassData& DataOf(gpointer instance) {
  // The class of the instance's real type, so one function serves the nodes of both operations.
  GTypeClass* klass = G_TYPE_INSTANCE_GET_CLASS(instance, G_TYPE_OBJECT, GTypeClass);
  // The two class structures begin with parents of different types, so `data` may lie at different
  // offsets. The GEGL parent type tells which of the two layouts this class has.
  if (g_type_is_a(G_TYPE_FROM_CLASS(klass), GEGL_TYPE_OPERATION_FILTER))
    return *reinterpret_cast<FilterOpClass*>(klass)->data;
  return *reinterpret_cast<PatternOpClass*>(klass)->data;
}
NodeState& StateOf(gpointer instance) {
  if (G_TYPE_CHECK_INSTANCE_TYPE(instance, GEGL_TYPE_OPERATION_FILTER))
    return *reinterpret_cast<FilterOp*>(instance)->state;
  return *reinterpret_cast<PatternOp*>(instance)->state;
}
const char* OpName(gpointer instance) {
  return DataOf(instance).isFilter ? "mosset:filter" : "mosset:pattern";
}

void ReportOnce(gpointer instance, const std::string& message) {
  // exchange returns the earlier value, so when several render threads of one node fail at once
  // exactly one of them gets through to the warning.
  if (StateOf(instance).reported.exchange(true)) return;
  g_warning("%s: %s", OpName(instance), message.c_str());
}

std::filesystem::path ThisLibrary() {
  // Looks up the address of this very function, which gives the file that the plug-in was loaded
  // from. ModulePathFor goes from there to the module beside it. A failed lookup gives an empty
  // path.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&ThisLibrary), &info) == 0 || info.dli_fname == nullptr)
    return {};
  return info.dli_fname;
}

// ---- Enum types from the registry's popups ----------------------------------

// GLib keeps an enum type's values for the life of the process; a type
// registered once is found by name when the library is loaded again.
GType ChoiceEnum(const NamedParam& named) {
  // The parameter's index keeps the popups apart, and it also keeps the pattern's enum distinct
  // from the operation type "MossetGeglPattern", which has no number at its end.
  const std::string typeName = "MossetGegl" +
                               std::string(named.name == "pattern" ? "Pattern" : "Choice") +
                               std::to_string(named.param->index);
  // This is also the way taken by the second of the two operation classes: the first has
  // registered the enum, and both then share one type.
  if (const GType existing = g_type_from_name(typeName.c_str())) return existing;
  std::vector<GEnumValue> values;
  for (std::size_t i = 0; i < named.param->choices.size(); ++i) {
    const std::string& choice = named.param->choices[i];
    // A separator gets no value but still uses up its menu number: the choices A, separator, B
    // give A the value 1 and B the value 3. The stored raw value can so be used as it is, and
    // choices[value - 1] finds the name.
    if (IsSeparatorChoice(choice)) continue;
    values.push_back(
        {static_cast<gint>(i + 1), g_strdup(choice.c_str()), g_strdup(ChoiceNick(choice).c_str())});
  }
  // Menu numbers as nicks too (aliases after the names, so a value still
  // reads back as its name): gegl's chains look values up by nick only, and
  // the command takes "--pattern 2" through the same parser.
  for (std::size_t i = 1; i <= named.param->choices.size(); ++i) {
    const std::string number = std::to_string(i);
    int32_t raw = 0;
    try {
      raw = mosset::options::RawFromText(*named.param, number);
    } catch (const std::exception&) {
      // A number that RawFromText refuses just gets no alias; the rest of the enum is still made.
      continue;
    }
    values.push_back(
        {raw, g_strdup(named.param->choices[raw - 1].c_str()), g_strdup(number.c_str())});
  }
  // GLib reads the table up to an entry whose names are null; without it, it would read past the
  // end.
  values.push_back({0, nullptr, nullptr});
  // g_enum_register_static keeps this pointer and copies nothing, so the table and its strings are
  // allocated for good. The vector's own storage would be gone when this function returns.
  auto* table = g_new0(GEnumValue, values.size());
  std::copy(values.begin(), values.end(), table);
  return g_enum_register_static(g_intern_string(typeName.c_str()), table);
}

// ---- Properties -------------------------------------------------------------

double FromRaw(int32_t raw) {
  // Exact, since a double holds every int32 divided by a power of two: raw 98304 gives 1.5.
  return raw / 65536.0;
}

// The ends of 16.16: -32768 and just under 32768 (32767 + 65535/65536).
constexpr double kRawMin = -2147483648.0 / 65536.0;
constexpr double kRawMax = 2147483647.0 / 65536.0;

// Walks the parameters in order and gives each property the next id, pushing its slot at the same
// time, so that slots[id - 1] describes property id. With a popup followed by a point, the popup
// gets id 1 and the point's x and y get 2 and 3. Needs data.host and the class's property
// callbacks to be set.
void InstallProperties(GObjectClass* objectClass, ClassData& data) {
  // G_PARAM_CONSTRUCT makes GObject set each property, to its default if no value is given, while
  // a node is constructed. SetProperty therefore runs right after InstanceInit, which must have
  // made the state by then.
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_CONSTRUCT);
  // GObject reserves id 0, so ids start at 1.
  guint id = 1;
  for (std::size_t n = 0; n < data.host->params().size(); ++n) {
    const NamedParam& named = data.host->params()[n];
    const ParamInfo& p = *named.param;
    // A local string is enough: without the G_PARAM_STATIC flags GLib copies name, nick and blurb
    // into the property.
    const std::string nick = p.kind == kParamCheckbox ? p.label : p.name;
    const char* name = named.name.c_str();
    const char* blurb = named.description.c_str();
    std::vector<std::pair<GParamSpec*, int>> properties;
    switch (p.kind) {
      case kParamPopup:
        properties.push_back(
            {g_param_spec_enum(name, nick.c_str(), blurb, ChoiceEnum(named), p.defaultValue, flags),
             0});
        break;
      case kParamCheckbox:
        properties.push_back(
            {g_param_spec_boolean(name, nick.c_str(), blurb, p.defaultValue != 0, flags), 0});
        break;
      case kParamFixedSlider: {
        // Two ranges: the valid one limits the values a property takes, while the slider one only
        // tells a user interface what its slider spans. The 1.0 after them is the slider's gamma,
        // which means a linear one.
        GParamSpec* property = gegl_param_spec_double(
            name, nick.c_str(), blurb, FromRaw(p.validMin), FromRaw(p.validMax),
            FromRaw(p.defaultValue), FromRaw(p.sliderMin), FromRaw(p.sliderMax), 1.0, flags);
        gegl_param_spec_double_set_digits(GEGL_PARAM_SPEC_DOUBLE(property),
                                          static_cast<gint>(p.precision));
        properties.push_back({property, 0});
        break;
      }
      case kParamIntSlider:
        properties.push_back(
            {gegl_param_spec_int(name, nick.c_str(), blurb, p.validMin, p.validMax, p.defaultValue,
                                 p.sliderMin, p.sliderMax, 1.0, flags),
             0});
        break;
      case kParamAngle: {
        // The slider shows one turn, but the property takes whatever 16.16 holds, so -90 or 720 is
        // kept as given and not wrapped.
        GParamSpec* property =
            gegl_param_spec_double(name, nick.c_str(), blurb, kRawMin, kRawMax,
                                   FromRaw(p.defaultValue), 0.0, 360.0, 1.0, flags);
        gegl_param_spec_set_property_key(property, "unit", "degree");
        properties.push_back({property, 0});
        break;
      }
      case kParamPoint:
        // Axis 1 is x and 2 is y, as in PropertySlot. The "unit" and "axis" keys let a host see
        // that the two numbers are coordinates of a point.
        for (int axis = 1; axis <= 2; ++axis) {
          const std::string axisName = named.name + (axis == 1 ? "-x" : "-y");
          const std::string axisNick = nick + (axis == 1 ? " X" : " Y");
          const int32_t def = axis == 1 ? p.defaultValue : p.defaultY;
          GParamSpec* property =
              gegl_param_spec_double(axisName.c_str(), axisNick.c_str(), blurb, kRawMin, kRawMax,
                                     FromRaw(def), kRawMin, kRawMax, 1.0, flags);
          gegl_param_spec_set_property_key(property, "unit", "pixel-coordinate");
          gegl_param_spec_set_property_key(property, "axis", axis == 1 ? "x" : "y");
          properties.push_back({property, axis});
        }
        break;
      default:
        // A kind without a case gets no property and no slot, so the ids stay without gaps.
        break;
    }
    for (const auto& [property, axis] : properties) {
      // Slot and property are added as a pair; after the push slots.size() equals the id being
      // installed. Adding one without the other would shift every later property to the wrong
      // parameter.
      data.slots.push_back({n, axis});
      g_object_class_install_property(objectClass, id++, property);
    }
  }
}

// Finds the parameter through the property's slot and stores the value in the node's state in the
// module's raw form. Exceptions end here as a warning, because the caller is C code.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  ClassData& data = DataOf(object);
  if (data.host == nullptr || id == 0 || id > data.slots.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  try {
    const PropertySlot& slot = data.slots[id - 1];
    const ParamInfo& p = *data.host->params()[slot.named].param;
    ParamValues& values = StateOf(object).values;
    const auto index = static_cast<std::size_t>(p.index);
    switch (p.kind) {
      case kParamPopup: {
        const gint choice = g_value_get_enum(value);
        // mosset:pattern has no input to take colours from. The refused choice leaves the earlier
        // value in place, so the node goes on drawing what it drew before.
        if (!data.isFilter && &p == data.host->pattern() && data.host->IsMosaicKind(choice)) {
          g_warning(
              "mosset:pattern draws the grey kinds only: %s make a mosaic of an image; "
              "use mosset:filter over it",
              data.host->MosaicKindNames().c_str());
          return;
        }
        values.setRaw(index, choice);
        break;
      }
      case kParamCheckbox:
        // A gboolean is an int and may hold other non-zero values; the parameter gets exactly 0 or
        // 1.
        values.setRaw(index, g_value_get_boolean(value) ? 1 : 0);
        break;
      case kParamIntSlider:
        values.setRaw(index, g_value_get_int(value));
        break;
      case kParamFixedSlider:
      case kParamAngle:
        // The property's range keeps the value within what 16.16 holds.
        values.setRaw(index, ToFixed16(g_value_get_double(value)).value_or(0));
        break;
      case kParamPoint: {
        const int32_t raw = ToFixed16(g_value_get_double(value)).value_or(0);
        const PointValue& point = values[index].u.point;
        // One property carries one coordinate and writes the other back as it was, so x and y may
        // be set in either order. With the point at (1.5, 2), setting y to 3 gives (1.5, 3).
        values.setPoint(index, slot.axis == 1 ? raw : point.x, slot.axis == 2 ? raw : point.y);
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& error) {
    g_warning("%s: %s", OpName(object), error.what());
  }
}

// The reverse of SetProperty, through the same slots: raw values are turned back into what the
// property's type holds.
void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  ClassData& data = DataOf(object);
  if (data.host == nullptr || id == 0 || id > data.slots.size()) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
    return;
  }
  try {
    const PropertySlot& slot = data.slots[id - 1];
    const ParamInfo& p = *data.host->params()[slot.named].param;
    const ParamValues& values = StateOf(object).values;
    const auto index = static_cast<std::size_t>(p.index);
    switch (p.kind) {
      case kParamPopup:
        g_value_set_enum(value, values.raw(index));
        break;
      case kParamCheckbox:
        // Only the low byte decides, so a raw value of 256 would read as unchecked.
        g_value_set_boolean(value, (values.raw(index) & 0xFF) != 0);
        break;
      case kParamIntSlider:
        g_value_set_int(value, values.raw(index));
        break;
      case kParamFixedSlider:
      case kParamAngle:
        g_value_set_double(value, FromRaw(values.raw(index)));
        break;
      case kParamPoint: {
        const PointValue& point = values[index].u.point;
        g_value_set_double(value, FromRaw(slot.axis == 1 ? point.x : point.y));
        break;
      }
      default:
        break;
    }
  } catch (const std::exception& error) {
    g_warning("%s: %s", OpName(object), error.what());
  }
}

// ---- Life of classes and nodes ----------------------------------------------

ClassData* MakeClassData(bool isFilter) {
  // Does not throw, since class_init is called from C; CommonClassInit accepts the null.
  auto* data = new (std::nothrow) ClassData;
  if (data != nullptr) data->isFilter = isFilter;
  return data;
}

// The module's registry is read in class_init, because the properties come
// from it and GEGL and its hosts (GIMP) list an operation's properties
// before any node exists. That load is one thread's runtime, refused before
// the loader sees a damaged file; the runtime that renders on every core
// starts with the first render that needs it. A module that does not load
// is told with the first node, so graphs that never use Mosset hear nothing
// of it, although GEGL initialises every operation class when it starts.
void LoadHost(ClassData& data) {
  try {
    // Stored before InstallProperties, which reads the parameters through data.host. An exception
    // in the constructor leaves host null, and the text kept in loadError is what InstanceInit
    // tells.
    data.host = new ModuleHost(ModuleHost::ModulePathFor(ThisLibrary()));
    InstallProperties(data.objectClass, data);
  } catch (const std::exception& error) {
    data.loadError = error.what();
  } catch (...) {
    data.loadError = "the effect module could not be loaded";
  }
}

// Runs before GObject sets the construct properties. It gives the node the module's defaults, or
// leaves the values empty when there is no host; such a node can still be made and connected, but
// Ready stops its renders.
void InstanceInit(GTypeInstance* instance, gpointer) {
  auto* state = new (std::nothrow) NodeState;
  ClassData& data = DataOf(instance);
  if (data.host == nullptr && !data.loadError.empty() && !data.loadTold.exchange(true))
    g_warning("%s: %s", data.isFilter ? "mosset:filter" : "mosset:pattern", data.loadError.c_str());
  if (state != nullptr && data.host != nullptr) state->values = data.host->defaults();
  if (G_TYPE_CHECK_INSTANCE_TYPE(instance, GEGL_TYPE_OPERATION_FILTER))
    reinterpret_cast<FilterOp*>(instance)->state = state;
  else
    reinterpret_cast<PatternOp*>(instance)->state = state;
}

void Finalize(GObject* object) {
  ClassData& data = DataOf(object);
  // A reference to the pointer inside the instance, so setting it to null below changes the object
  // itself and not a copy.
  NodeState*& state = G_TYPE_CHECK_INSTANCE_TYPE(object, GEGL_TYPE_OPERATION_FILTER)
                          ? reinterpret_cast<FilterOp*>(object)->state
                          : reinterpret_cast<PatternOp*>(object)->state;
  delete state;
  state = nullptr;
  const GType parent = data.isFilter ? GEGL_TYPE_OPERATION_FILTER : GEGL_TYPE_OPERATION_SOURCE;
  // The parent's finalize goes last because it takes down the object that the lines above still
  // use. The parent class is sure to exist while a class derived from it does.
  G_OBJECT_CLASS(g_type_class_peek(parent))->finalize(object);
}

void CommonClassInit(gpointer klass, ClassData* data) {
  GObjectClass* objectClass = G_OBJECT_CLASS(klass);
  // The callbacks must be in place before LoadHost: g_object_class_install_property refuses a
  // readable or writable property of a class that has no getter or setter.
  objectClass->set_property = SetProperty;
  objectClass->get_property = GetProperty;
  objectClass->finalize = Finalize;
  if (data == nullptr) return;
  data->objectClass = objectClass;
  LoadHost(*data);
}

// Each render asks this first. No host or empty values means nothing can be rendered, and the
// process function then returns FALSE.
bool Ready(gpointer instance) {
  ClassData& data = DataOf(instance);
  if (data.host != nullptr && StateOf(instance).values.size() > 0) return true;
  // A module that did not load was told when it was tried.
  if (data.loadError.empty()) ReportOnce(instance, "out of memory");
  return false;
}

// ---- mosset:pattern ---------------------------------------------------------

void PreparePattern(GeglOperation* operation) {
  gegl_operation_set_format(operation, "output", babl_format(kFormat));
}

GeglRectangle PlaneBox(GeglOperation*) {
  // The plane has no edge, so the size of an image comes from the graph, for example from a crop
  // after this node; a render still covers only the rectangle asked for.
  return gegl_rectangle_infinite_plane();
}

// GEGL may call this on several threads for one node, each with its own share of the request. The
// calls only read the node's values, and each renders in a scratch of its own.
gboolean ProcessPattern(GeglOperation* operation, GeglBuffer* output, const GeglRectangle* roi,
                        gint level) {
  if (!Ready(operation)) return FALSE;
  try {
    // The lease returns the scratch when the block ends, whether by success, error or exception.
    // `pixels` below refers into it, so it has to be used before then.
    const ModuleHost::Lease scratch = DataOf(operation).host->lease();
    const RgbaPixels& pixels = scratch->pixels;
    // At a preview level roi is already in that level's pixels; RenderPlane shrinks Offset to
    // match, so nothing is scaled here.
    const std::string error = DataOf(operation).host->RenderPlane(
        StateOf(operation).values, Rect{roi->x, roi->y, roi->width, roi->height}, level, *scratch);
    if (!error.empty()) {
      ReportOnce(operation, error);
      return FALSE;
    }
    // RenderPlane leaves rows of exactly roi->width pixels without padding, which is what the
    // automatic row stride assumes.
    gegl_buffer_set(output, roi, level, babl_format(kFormat), pixels.bytes.data(),
                    GEGL_AUTO_ROWSTRIDE);
    return TRUE;
  } catch (const std::exception& error) {
    ReportOnce(operation, error.what());
  } catch (...) {
    ReportOnce(operation, "render failed");
  }
  return FALSE;
}

void PatternClassInit(gpointer klass, gpointer) {
  auto* own = static_cast<PatternOpClass*>(klass);
  own->data = MakeClassData(false);
  CommonClassInit(klass, own->data);
  GeglOperationClass* operationClass = GEGL_OPERATION_CLASS(klass);
  operationClass->prepare = PreparePattern;
  operationClass->get_bounding_box = PlaneBox;
  // Lets GEGL split a request among its threads. ModuleHost renders these shares with the runtime
  // that uses one thread for each render.
  operationClass->threaded = TRUE;
  GEGL_OPERATION_SOURCE_CLASS(klass)->process = ProcessPattern;
  gegl_operation_class_set_keys(
      operationClass, "name", "mosset:pattern", "title", "Mosset Pattern", "categories", "render",
      "position-dependent", "true", "description",
      "Cellular pattern of jittered feature points: the grey kinds as an unbounded opaque plane",
      nullptr);
}

// ---- mosset:filter ----------------------------------------------------------

void PrepareFilter(GeglOperation* operation) {
  gegl_operation_set_format(operation, "input", babl_format(kFormat));
  gegl_operation_set_format(operation, "output", babl_format(kFormat));
}

// Asked anew on every call, because the pattern can change between renders. GEGL also asks for
// regions of nodes whose module did not load, so a missing host counts as not mosaic.
bool MosaicNow(GeglOperation* operation) {
  ClassData& data = DataOf(operation);
  if (data.host == nullptr) return false;
  const ParamValues& values = StateOf(operation).values;
  return data.host->IsMosaicKind(values.raw(static_cast<std::size_t>(data.host->pattern()->index)));
}

GeglRectangle InputBox(GeglOperation* operation) {
  const GeglRectangle* box = gegl_operation_source_get_bounding_box(operation, "input");
  // With nothing connected the box is empty, which ProcessFilter takes as nothing to draw.
  return box != nullptr ? *box : GeglRectangle{0, 0, 0, 0};
}

GeglRectangle RequiredForOutput(GeglOperation* operation, const gchar*, const GeglRectangle* roi) {
  // A mosaic pixel depends on the whole layer: for a 64 x 64 tile of a 1000 x 1000 input it needs
  // all 1000 x 1000 pixels. A grey kind needs just the pixels under the tile.
  return MosaicNow(operation) ? InputBox(operation) : *roi;
}

GeglRectangle CachedRegion(GeglOperation* operation, const GeglRectangle* roi) {
  // Has GEGL compute and cache the whole mosaic at the first request, so that later tiles need not
  // each render the full layer again.
  return MosaicNow(operation) ? InputBox(operation) : *roi;
}

GeglRectangle InvalidatedByChange(GeglOperation* operation, const gchar*,
                                  const GeglRectangle* inputRoi) {
  // One changed input pixel can alter the mosaic anywhere, so the whole box becomes stale; with
  // the grey kinds the change stays where it is.
  return MosaicNow(operation) ? InputBox(operation) : *inputRoi;
}

GeglRectangle AtLevel(const GeglRectangle& r, gint level) {
  // The shifts round down, also below zero: {-5, 10, 7, 3} at level 2 gives {-2, 2, 1, 1}. The
  // height 3 >> 2 would be 0; the max keeps a thin layer at least one pixel thick.
  return {r.x >> level, r.y >> level, std::max(1, r.width >> level),
          std::max(1, r.height >> level)};
}

// The input's colour space when it is not sRGB, else null.
const Babl* InputSpace(GeglOperation* operation) {
  const Babl* format = gegl_operation_get_source_format(operation, "input");
  if (format == nullptr) return nullptr;
  const Babl* space = babl_format_get_space(format);
  // babl keeps one object for each space, so comparing the pointers is enough.
  return space == nullptr || space == babl_space("sRGB") ? nullptr : space;
}

// The ICC profile the input's space was read from; empty for sRGB and for
// the spaces babl makes itself (their profiles name babl as their CMM).
std::span<const uint8_t> FileProfile(GeglOperation* operation) {
  const Babl* space = InputSpace(operation);
  if (space == nullptr) return {};
  int length = 0;
  const char* profile = babl_space_get_icc(space, &length);
  // An ICC header is 128 bytes and has its CMM field at byte 4. The length is tested first, so the
  // comparison stays within the profile.
  if (profile == nullptr || length < 128 || std::memcmp(profile + 4, "babl", 4) == 0) return {};
  return {reinterpret_cast<const uint8_t*>(profile), static_cast<std::size_t>(length)};
}

// Reads the window of the input that the region depends on, renders it and writes the region.
// GEGL's threaded filter calls it with shares of a request for the grey kinds; ProcessFilterOuter
// calls it once with the whole request for the mosaic kinds.
gboolean ProcessFilter(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output,
                       const GeglRectangle* roi, gint level) {
  if (!Ready(operation)) return FALSE;
  try {
    const GeglRectangle box = InputBox(operation);
    // An empty input is no failure, so the node stays silent. The level test also keeps the shifts
    // by `level` below within range.
    if (box.width <= 0 || box.height <= 0 || level < 0 || level > 15) return TRUE;
    const GeglRectangle layer = AtLevel(box, level);
    GeglRectangle part;
    if (!gegl_rectangle_intersect(&part, roi, &layer)) return TRUE;
    const ModuleHost& host = *DataOf(operation).host;
    const ParamValues& values = StateOf(operation).values;
    // ModuleHost counts from the layer's corner, GEGL from the canvas origin: with the layer at
    // (10, 20), a part at (15, 25) becomes region (5, 5).
    const Rect region{part.x - layer.x, part.y - layer.y, part.width, part.height};
    RenderWindow window;
    std::string error = host.LayerWindow(values, layer.width, layer.height, region, level, window);
    const ModuleHost::Lease scratch = host.lease();
    RgbaPixels& source = scratch->source;
    const RgbaPixels& pixels = scratch->pixels;
    if (error.empty()) {
      // Must come before `read` is built, which takes its size from source.width and
      // source.height. RenderLayer also refuses a source whose size differs from the window's.
      host.sizeSource(*scratch, window.window.width, window.window.height);
      // Back from layer to canvas coordinates, still in the level's pixels, as gegl_buffer_get
      // expects of a rectangle read with a scale.
      const GeglRectangle read{layer.x + window.window.x, layer.y + window.window.y, source.width,
                               source.height};
      // A layer whose space came from an ICC profile is read as stored and
      // turned into sRGB as `mosset render --input` turns the file; babl's
      // own spaces (gAMA/cHRM) it converts exactly as the command does.
      const std::span<const uint8_t> profile = FileProfile(operation);
      const Babl* format = profile.empty() ? babl_format(kFormat)
                                           : babl_format_with_space(kFormat, InputSpace(operation));
      // The scale is 1 / 2^level, so level 2 reads at 0.25.
      gegl_buffer_get(input, &read, 1.0 / static_cast<double>(1 << level), format,
                      source.bytes.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      if (!profile.empty() && !mosset::imaging::ConvertRgbaToSrgb(source.bytes, profile)) {
        // When the profile cannot be applied, babl does the conversion instead. The second read
        // fills the whole buffer again, so nothing of the first attempt remains.
        gegl_buffer_get(input, &read, 1.0 / static_cast<double>(1 << level), babl_format(kFormat),
                        source.bytes.data(), GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);
      }
      error = host.RenderLayer(values, window, region, level, *scratch);
    }
    // Errors of LayerWindow and RenderLayer both end here, before anything has been written to the
    // output.
    if (!error.empty()) {
      ReportOnce(operation, error);
      return FALSE;
    }
    gegl_buffer_set(output, &part, level, babl_format(kFormat), pixels.bytes.data(),
                    GEGL_AUTO_ROWSTRIDE);
    return TRUE;
  } catch (const std::exception& error) {
    ReportOnce(operation, error.what());
  } catch (...) {
    ReportOnce(operation, "render failed");
  }
  return FALSE;
}

// The mosaic kinds read the whole layer: one render of it instead of one per
// thread's share, which GEGL's threaded filter processing would make.
gboolean ProcessFilterOuter(GeglOperation* operation, GeglOperationContext* context,
                            const gchar* outputPad, const GeglRectangle* roi, gint level) {
  ClassData& data = DataOf(operation);
  // The inherited process splits the request among threads and calls the filter class's process,
  // which is ProcessFilter, for each share.
  if (!MosaicNow(operation)) return data.parentProcess(operation, context, outputPad, roi, level);
  auto* input = reinterpret_cast<GeglBuffer*>(gegl_operation_context_dup_object(context, "input"));
  // The output may be the input buffer itself. That works because this is a single call, and
  // ProcessFilter has read its whole window into the scratch before it writes.
  GeglBuffer* output =
      gegl_operation_context_get_output_maybe_in_place(operation, context, input, roi);
  const gboolean done = ProcessFilter(operation, input, output, roi, level);
  // gegl_operation_context_dup_object returned a reference of our own, which is dropped here. The
  // output belongs to the context and is not released.
  g_clear_object(&input);
  return done;
}

void FilterClassInit(gpointer klass, gpointer) {
  auto* own = static_cast<FilterOpClass*>(klass);
  own->data = MakeClassData(true);
  CommonClassInit(klass, own->data);
  GeglOperationClass* operationClass = GEGL_OPERATION_CLASS(klass);
  // Must be read before the next line replaces it. Saved afterwards, it would be
  // ProcessFilterOuter itself, which would then call itself without end for the grey kinds.
  if (own->data != nullptr) own->data->parentProcess = operationClass->process;
  operationClass->process = ProcessFilterOuter;
  operationClass->prepare = PrepareFilter;
  operationClass->get_required_for_output = RequiredForOutput;
  operationClass->get_cached_region = CachedRegion;
  operationClass->get_invalidated_by_change = InvalidatedByChange;
  operationClass->threaded = TRUE;
  // A different slot from operationClass->process: that one receives a whole request, this one a
  // share of it.
  GEGL_OPERATION_FILTER_CLASS(klass)->process = ProcessFilter;
  gegl_operation_class_set_keys(
      operationClass, "name", "mosset:filter", "title", "Mosset", "categories", "render:artistic",
      "position-dependent", "true", "description",
      "Cellular pattern of jittered feature points over the input layer: grey kinds keep its "
      "alpha, Crystallize kinds make a mosaic of its colours",
      nullptr);
}

void ClassFinalize(gpointer klass, gpointer) {
  ClassData*& data = g_type_is_a(G_TYPE_FROM_CLASS(klass), GEGL_TYPE_OPERATION_FILTER)
                         ? static_cast<FilterOpClass*>(klass)->data
                         : static_cast<PatternOpClass*>(klass)->data;
  // The host goes first, since ClassData does not delete it and its pointer is lost with the data.
  // The enum types made from its choices outlive it; their strings are copies.
  if (data != nullptr) delete data->host;
  delete data;
  data = nullptr;
}

}  // namespace

extern "C" {

G_MODULE_EXPORT const GeglModuleInfo* gegl_module_query(GTypeModule*) {
  // Static because GEGL reads the structure through the returned pointer. The version lets GEGL
  // turn down a plug-in built for another module interface.
  static const GeglModuleInfo kInfo = {GEGL_MODULE_ABI_VERSION};
  return &kInfo;
}

G_MODULE_EXPORT gboolean gegl_module_register(GTypeModule* module) {
  // Another copy of the plug-in on GEGL's path (the package's next to a
  // user's or a build's) registered the types first: this one stays out.
  if (const GType existing = g_type_from_name("MossetGeglPattern");
      existing != 0 && g_type_get_plugin(existing) != G_TYPE_PLUGIN(module)) {
    // Only a type that belongs to another plug-in leads here. When GEGL loads this same module
    // again, the name exists but its plug-in is this one, and registration goes on as GTypeModule
    // expects.
    g_warning(
        "mosset:pattern and mosset:filter are already registered by another copy "
        "of this plug-in; %s is not used (keep one copy on GEGL's path)",
        ThisLibrary().c_str());
    return FALSE;
  }
  // The sizes include the pointer that each structure adds after its parent; GObject allocates
  // classes and instances by them. ClassFinalize stands in the slot that runs when the class is
  // unloaded.
  const GTypeInfo pattern = {sizeof(PatternOpClass), nullptr, nullptr,           PatternClassInit,
                             ClassFinalize,          nullptr, sizeof(PatternOp), 0,
                             InstanceInit,           nullptr};
  gegl_module_register_type(module, GEGL_TYPE_OPERATION_SOURCE, "MossetGeglPattern", &pattern,
                            static_cast<GTypeFlags>(0));
  const GTypeInfo filter = {sizeof(FilterOpClass), nullptr, nullptr,          FilterClassInit,
                            ClassFinalize,         nullptr, sizeof(FilterOp), 0,
                            InstanceInit,          nullptr};
  gegl_module_register_type(module, GEGL_TYPE_OPERATION_FILTER, "MossetGeglFilter", &filter,
                            static_cast<GTypeFlags>(0));
  return TRUE;
}

}  // extern "C"
