// mosset._mosset: the effect module's frames as numpy arrays. Keyword values
// go through the mosset command's own planner as the text the command would
// have been given, so they are checked, refused and rounded exactly as
// `mosset render` does, and the frames are its frames byte for byte.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "mosset/app/frame_list.h"
#include "mosset/app/info.h"
#include "mosset/imaging/image_io.h"
#include "mosset/options/numbers.h"
#include "mosset/options/options.h"
#include "mosset/options/timeline.h"

namespace py = pybind11;

namespace mosset::python {
namespace {

using app::RenderOptions;

// As many workers as --threads takes.
constexpr int kMaxThreads = 4096;

// ---- Keywords ---------------------------------------------------------------

// What a call accepts besides the parameters' keywords.
enum class Verb { kRender, kFilter, kFrames };

std::string_view VerbName(Verb verb) {
  switch (verb) {
    case Verb::kRender:
      return "render";
    case Verb::kFilter:
      return "filter";
    case Verb::kFrames:
      return "frames";
  }
  return "";
}

// The keyword of an option: its name without dashes, '_' for '-'.
std::string Keyword(std::string_view option) {
  while (option.starts_with('-')) option.remove_prefix(1);
  // The view is copied because the dashes inside are rewritten: "--evolution-speed" loses its
  // leading dashes in the loop, then becomes "evolution_speed" here.
  std::string keyword(option);
  std::replace(keyword.begin(), keyword.end(), '-', '_');
  return keyword;
}

// How a value becomes option text: a scalar, "X,Y", or "NUM/DEN".
enum class Shape { kScalar, kPoint, kFraction };

// Gives messages such as "render(): quality must be a number or a string, not list". Being
// [[noreturn]], it can end functions that return a string without a dummy return after it.
[[noreturn]] void ThrowTypeError(Verb verb, std::string_view keyword, std::string_view wanted,
                                 py::handle value) {
  throw py::type_error(std::string(VerbName(verb)) + "(): " + std::string(keyword) + " must be " +
                       std::string(wanted) + ", not " +
                       std::string(py::str(py::type::handle_of(value).attr("__name__"))));
}

// A value as the command line would have spelled it. Floats keep their
// shortest round-trip text, so a value is rounded once, by the parser.
std::string ScalarText(Verb verb, std::string_view keyword, py::handle value) {
  // Python's bool is a subclass of int, so this test has to come before the integer one; True and
  // False become the words "on" and "off" instead of being read as numbers.
  if (py::isinstance<py::bool_>(value)) return value.cast<bool>() ? "on" : "off";
  if (py::isinstance<py::str>(value)) return value.cast<std::string>();
  // Besides int this takes any type with __index__, such as numpy's integer scalars, and prints it
  // through a plain integer. Floats are kept out so that they reach the branch below.
  if (PyLong_Check(value.ptr()) || (!PyFloat_Check(value.ptr()) && PyIndex_Check(value.ptr()))) {
    return py::str(py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr())));
  }
  // Other types that offer __float__ are widened to a double first, so the text shows the double's
  // digits: numpy.float32(0.1) gives "0.10000000149011612", while the Python float 0.1 gives
  // "0.1".
  if (PyFloat_Check(value.ptr()) || py::hasattr(value, "__float__")) {
    return py::repr(py::float_(py::reinterpret_borrow<py::object>(value)));
  }
  ThrowTypeError(verb, keyword, "a number or a string", value);
}

std::string ValueText(Verb verb, std::string_view keyword, py::handle value, Shape shape) {
  // An explicit None is refused rather than read as "not given"; a caller leaves a keyword out to
  // get its default.
  if (value.is_none()) ThrowTypeError(verb, keyword, "a value", value);
  // A string goes through untouched whatever the shape, so "3,4" or "30000/1001" is left for the
  // option parser to split and judge.
  if (shape == Shape::kScalar || py::isinstance<py::str>(value)) {
    return ScalarText(verb, keyword, value);
  }
  const char separator = shape == Shape::kPoint ? ',' : '/';
  // Python's int has a numerator and a denominator too. It is excluded here so that 30 stays "30"
  // and does not become "30/1"; fractions.Fraction(30000, 1001) gives "30000/1001".
  if (shape == Shape::kFraction && py::hasattr(value, "numerator") &&
      py::hasattr(value, "denominator") && !PyLong_Check(value.ptr())) {
    return ScalarText(verb, keyword, value.attr("numerator")) + separator +
           ScalarText(verb, keyword, value.attr("denominator"));
  }
  // Strings are sequences as well but have already returned above. Each of the two items goes
  // through ScalarText, so (1.5, 2) as a point gives "1.5,2", (30000, 1001) as a fraction gives
  // "30000/1001", and a nested pair ends in a TypeError.
  if (py::isinstance<py::sequence>(value) || py::isinstance<py::array>(value)) {
    const py::sequence items = py::reinterpret_borrow<py::sequence>(value);
    if (py::len(items) != 2) {
      throw py::value_error(std::string(VerbName(verb)) + "(): " + std::string(keyword) +
                            " takes two values, not " + std::to_string(py::len(items)));
    }
    return ScalarText(verb, keyword, items[0]) + separator + ScalarText(verb, keyword, items[1]);
  }
  // A fraction may also be one plain number, so 23.976 is passed on as "23.976". A point has no
  // such short form and falls through to the error.
  if (shape == Shape::kFraction) return ScalarText(verb, keyword, value);
  ThrowTypeError(verb, keyword, "a pair (x, y) or a string \"X,Y\"", value);
}

// The request's option fields a keyword sets.
struct RequestKeyword {
  std::string_view keyword;
  // A pointer to member, so that OptionsFrom can set whichever field the matching table row names
  // with a single assignment.
  std::optional<std::string> RenderOptions::*field;
  Shape shape = Shape::kScalar;
  // Which of the three calls take the keyword. A row that names none of them is accepted by all
  // three.
  bool render = true, filter = true, frames = true;
};

// filter() takes no width or height because its image sets the size. frames() takes no "frame"
// because its frames argument fills the same RenderOptions::frames field that "frame" sets for the
// other two.
constexpr RequestKeyword kRequestKeywords[] = {
    {"width", &RenderOptions::width, Shape::kScalar, true, false, true},
    {"height", &RenderOptions::height, Shape::kScalar, true, false, true},
    {"quality", &RenderOptions::quality},
    {"downsample", &RenderOptions::downsample, Shape::kFraction},
    {"threads", &RenderOptions::threads},
    {"frame", &RenderOptions::frames, Shape::kScalar, true, true, false},
    {"fps", &RenderOptions::fps, Shape::kFraction},
    {"evolution_speed", &RenderOptions::evolutionSpeed},
    {"loop", &RenderOptions::loop},
    {"preset", &RenderOptions::preset},
};

bool Accepts(const RequestKeyword& entry, Verb verb) {
  return verb == Verb::kRender ? entry.render : verb == Verb::kFilter ? entry.filter : entry.frames;
}

// Keyword values as `render`'s options. Throws TypeError for a keyword the
// call does not take and for values of no usable type.
RenderOptions OptionsFrom(const host::Runtime& runtime, Verb verb, const py::kwargs& values) {
  RenderOptions options;
  const auto paramOptions = options::ParamOptions();
  // One slot for each parameter option, in the order of ParamOptions(), with nullopt meaning that
  // the caller did not give it. The index computed below relies on the two sequences running in
  // parallel.
  options.params.assign(paramOptions.size(), std::nullopt);
  for (const auto& [key, value] : values) {
    const std::string keyword = py::str(key);
    // The lookup needs the dashed spelling, while the untouched keyword is kept for messages and
    // for the test below. A key that already holds a dash, possible through **{"some-name": 1}, is
    // not taken as a parameter; no row of kRequestKeywords has a dash either, so it ends as an
    // unexpected keyword.
    std::string optionName = keyword;
    std::replace(optionName.begin(), optionName.end(), '_', '-');
    if (const options::ParamOption* option = options::FindParamOption(optionName);
        option != nullptr && keyword.find('-') == std::string::npos) {
      // The position in the table doubles as the slot in options.params, which requires
      // FindParamOption to return a pointer into the same storage that paramOptions refers to.
      const auto i = static_cast<std::size_t>(option - paramOptions.data());
      // The loaded module may lack a parameter that has an option, in which case this is null and
      // the value is read as a scalar. The point shape is chosen by the module's own parameter
      // kind.
      const host::ParamInfo* param = options::FindParam(&runtime, option->id);
      const Shape shape =
          param != nullptr && param->kind == kParamPoint ? Shape::kPoint : Shape::kScalar;
      options.params[i] = ValueText(verb, keyword, value, shape);
      continue;
    }
    const auto entry = std::find_if(std::begin(kRequestKeywords), std::end(kRequestKeywords),
                                    [&](const RequestKeyword& e) { return e.keyword == keyword; });
    // The end test comes first because Accepts dereferences the row. A keyword that belongs to
    // another call, such as width for filter(), gets the same message as an unknown one.
    if (entry == std::end(kRequestKeywords) || !Accepts(*entry, verb)) {
      throw py::type_error(std::string(VerbName(verb)) + "() got an unexpected keyword argument '" +
                           keyword + "'");
    }
    options.*(entry->field) = ValueText(verb, keyword, value, entry->shape);
  }
  return options;
}

// ---- Arrays -----------------------------------------------------------------

// A new (h, w, 4) uint8 array, made by numpy alone (pybind11's shape
// containers would allocate here).
py::array_t<uint8_t> NewRgbaArray(int32_t width, int32_t height) {
  auto& api = py::detail::npy_api::get();
  Py_intptr_t shape[3] = {height, width, 4};
  // The call takes over the reference to the dtype. With null strides and data numpy allocates
  // packed row-major memory and leaves it unset, so a render has to write every byte before the
  // array reaches the caller.
  PyObject* array = api.PyArray_NewFromDescr_(
      api.PyArray_Type_, api.PyArray_DescrFromType_(py::detail::npy_api::NPY_UBYTE_), 3, shape,
      nullptr, nullptr, 0, nullptr);
  if (array == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::array_t<uint8_t>>(array);
}

// An (h, w, 4) uint8 array to fill, given as out=, or a new one.
py::array_t<uint8_t> OutputArray(Verb verb, const py::object& out, int32_t width, int32_t height) {
  if (out.is_none()) return NewRgbaArray(width, height);
  if (!py::isinstance<py::array>(out)) {
    ThrowTypeError(verb, "out", "a numpy array of dtype uint8", out);
  }
  auto array = py::reinterpret_borrow<py::array>(out);
  // Compares dtype objects by identity, which works because numpy keeps one shared descriptor for
  // its built-in uint8.
  if (!array.dtype().is(py::dtype::of<uint8_t>())) {
    throw py::type_error(std::string(VerbName(verb)) + "(): out must have dtype uint8, not " +
                         std::string(py::str(array.dtype())));
  }
  if (array.ndim() != 3 || array.shape(0) != height || array.shape(1) != width ||
      array.shape(2) != 4) {
    const std::string wanted = "(" + std::to_string(height) + ", " + std::to_string(width) + ", 4)";
    throw py::value_error(std::string(VerbName(verb)) + "(): out has shape " +
                          std::string(py::str(out.attr("shape"))) + "; the frame needs " + wanted);
  }
  // The row stride is deliberately not tested, since ViewOf passes it on. A crop such as
  // big[10:20, 5:15] of an RGBA array is therefore accepted, with rows further apart than 40
  // bytes, while big[:, ::2] has pixels 8 bytes apart and is refused.
  if (!array.writeable() || array.strides(2) != 1 || array.strides(1) != 4) {
    throw py::value_error(std::string(VerbName(verb)) +
                          "(): out must be writeable with its pixels packed (RGBA bytes side by "
                          "side, as numpy.empty makes them)");
  }
  // This is the caller's own array with one more reference, not a copy, so a call given out=
  // returns that same object.
  return py::reinterpret_borrow<py::array_t<uint8_t>>(out);
}

RgbaView ViewOf(py::array_t<uint8_t>& array) {
  // Reads numpy's fields and so must run with the GIL held. The view owns nothing: the array has
  // to stay referenced for as long as the view is in use. Shape index 1 is the width and index 0
  // the height.
  return RgbaView{array.mutable_data(), static_cast<int32_t>(array.shape(1)),
                  static_cast<int32_t>(array.shape(0)), array.strides(0)};
}

// An image given to filter() or frames(image=...), checked as --input's
// picture would be: uint8, (h, w, 3) or (h, w, 4).
py::array CheckedImage(Verb verb, const py::object& image) {
  if (!py::isinstance<py::array>(image)) {
    ThrowTypeError(verb, "image", "a numpy array of dtype uint8", image);
  }
  auto array = py::reinterpret_borrow<py::array>(image);
  if (!array.dtype().is(py::dtype::of<uint8_t>())) {
    throw py::type_error(std::string(VerbName(verb)) + "(): image must have dtype uint8, not " +
                         std::string(py::str(array.dtype())));
  }
  if (array.ndim() != 3 || (array.shape(2) != 3 && array.shape(2) != 4)) {
    throw py::value_error(std::string(VerbName(verb)) + "(): image has shape " +
                          std::string(py::str(image.attr("shape"))) +
                          "; it must be (height, width, 3) for RGB or (height, width, 4) for RGBA");
  }
  const auto limit = static_cast<py::ssize_t>(imaging::kMaxImageDimension);
  // Checked on numpy's wide integers before FillLayer narrows them to int32. The lower bound
  // matters too: LayerFromPixels divides by the width to size its bands.
  if (array.shape(0) < 1 || array.shape(1) < 1 || array.shape(0) > limit ||
      array.shape(1) > limit) {
    throw py::value_error(std::string(VerbName(verb)) + "(): image is " +
                          std::to_string(array.shape(1)) + " x " + std::to_string(array.shape(0)) +
                          " pixels; each side must be 1 to " + std::to_string(limit));
  }
  return array;
}

// The picture as a layer, converted on `threads` workers (0: the engine's).
void FillLayer(Engine& engine, int threads, const py::array& image, Layer& layer) {
  const auto width = static_cast<int32_t>(image.shape(1));
  const auto height = static_cast<int32_t>(image.shape(0));
  const int channels = static_cast<int>(image.shape(2));
  // Channels not side by side (a transposed view): one packed copy.
  const py::array packed =
      image.strides(2) != 1
          ? py::array(py::module_::import("numpy").attr("ascontiguousarray")(image))
          : image;
  // Everything numpy knows is read here, before the GIL goes. Gaps between pixels or rows need no
  // copy: image[:, ::2] of a packed RGBA array has a pixelStride of 8, which the conversion steps
  // over.
  const auto* data = static_cast<const uint8_t*>(packed.data());
  const std::ptrdiff_t rowStride = packed.strides(0), pixelStride = packed.strides(1);
  // Declared after `packed`, so it is destroyed first and the GIL is held again when `packed`
  // drops its reference.
  py::gil_scoped_release released;
  // Holding a shared pointer keeps this arena alive even if another call asks the engine for a
  // different size meanwhile and replaces the stored one.
  const std::shared_ptr<tbb::task_arena> arena = engine.arena(threads);
  LayerFromPixels(data, width, height, channels, rowStride, pixelStride, layer, arena.get());
}

// ---- Renders ----------------------------------------------------------------

void CheckSignals() {
  // Runs the Python handlers of signals that have arrived. A nonzero result means one of them
  // raised, as Ctrl+C does with KeyboardInterrupt, and that exception is carried out through C++.
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// One frame of `plan` into `out` (shape checked), without the GIL.
void RenderInto(Engine& engine, const app::RenderPlan& plan, host::ParamValues& values,
                const app::FrameJob& job, const Layer& layer, Frame& frame,
                py::array_t<uint8_t>& out) {
  // The evolution is the one parameter that changes from frame to frame; the rest of `values`
  // stays as planned. This writes into the plan's own values, so a plan must not serve two renders
  // at once.
  values.setRaw(plan.evolutionIndex, job.evolutionRaw);
  const RgbaView view = ViewOf(out);
  // The view was taken above because it needs the GIL. If the render throws, this object's
  // destructor takes the GIL back before any caller handles the exception.
  py::gil_scoped_release released;
  engine.render(values, plan.request, plan.threads, layer, frame, job.frame, view);
}

// Whether two keyword values are the same value of the same type, and so
// give the same option text. Only plain numbers, strings, None and tuples
// or lists of them count; anything else is never the same.
bool SameValue(py::handle a, py::handle b) {
  PyObject* x = a.ptr();
  PyObject* y = b.ptr();
  // Equality alone would not do: 1, 1.0 and True compare equal in Python, yet ScalarText turns
  // them into "1", "1.0" and "on".
  if (Py_TYPE(x) != Py_TYPE(y)) return false;
  if (PyTuple_CheckExact(x) || PyList_CheckExact(x)) {
    const bool tuple = PyTuple_CheckExact(x);
    const Py_ssize_t n = tuple ? PyTuple_GET_SIZE(x) : PyList_GET_SIZE(x);
    if (n != (tuple ? PyTuple_GET_SIZE(y) : PyList_GET_SIZE(y))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!SameValue(tuple ? PyTuple_GET_ITEM(x, i) : PyList_GET_ITEM(x, i),
                     tuple ? PyTuple_GET_ITEM(y, i) : PyList_GET_ITEM(y, i)))
        return false;
    }
    return true;
  }
  // Exact types are required for numbers and strings because a subclass may bring its own
  // comparison or text. Answering false costs no more than a fresh plan.
  if (!PyLong_CheckExact(x) && !PyFloat_CheckExact(x) && !PyBool_Check(x) &&
      !PyUnicode_CheckExact(x) && x != Py_None)
    return false;
  const int equal = PyObject_RichCompareBool(x, y, Py_EQ);
  // A failed comparison counts as a difference. Its Python error is cleared so that it does not
  // surface later from an unrelated call.
  if (equal < 0) PyErr_Clear();
  return equal == 1;
}

// A call's last plan and its keywords but the frame: a call that differs
// from it in the frame alone (an animation, frame after frame) takes the
// plan's values and only computes the frame's evolution.
struct CachedPlan {
  // Holds every keyword of the planned call except "frame", which SameButFrame relies on when it
  // compares counts.
  py::dict keywords;
  app::RenderPlan plan;
};

// The frame of `values` when they are `cached`'s keywords but for a frame
// of a whole number (0 when none is given); else nullopt.
std::optional<int64_t> SameButFrame(const py::dict& cached, const py::kwargs& values) {
  std::optional<int64_t> frame = 0;
  std::size_t others = 0;
  for (const auto& [key, value] : values) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), "frame") == 0) {
      // A frame given as a string, a bool or a numpy integer goes the long way, so that the option
      // parser reads it.
      if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
      int overflow = 0;
      const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
      // A number out of range is not refused here. Returning nullopt leads to a full plan, and the
      // refusal then comes from the planner in its own words.
      if (overflow != 0 || number < 0 || number > app::kMaxFrameNumber) return std::nullopt;
      frame = number;
      continue;
    }
    // A borrowed reference. Null means that the key is absent or that the lookup failed; either
    // way the cached plan does not fit.
    PyObject* known = PyDict_GetItemWithError(cached.ptr(), key.ptr());
    if (known == nullptr) {
      PyErr_Clear();
      return std::nullopt;
    }
    if (!SameValue(known, value)) return std::nullopt;
    ++others;
  }
  // The loop proves that each given keyword is in the cache, not the reverse. With width and
  // height cached and width alone given, `others` is 1 against a size of 2, and the plan is
  // rejected.
  if (others != cached.size()) return std::nullopt;
  return frame;
}

// The plan of a call with `values`: `entry`'s when only the frame differs,
// else a new one, planned as the command plans, refusals and all. Returns
// the frame's job.
app::FrameJob PlanFor(Engine& engine, Verb verb, const py::kwargs& values,
                      std::unique_ptr<CachedPlan>& entry) {
  if (entry) {
    if (const auto frame = SameButFrame(entry->keywords, values)) {
      const app::RenderPlan& plan = entry->plan;
      // Works out the evolution from the plan's start, speed and frame rate. If the conversion
      // yields no value, control falls through to a full plan, which decides what to do with that
      // frame.
      const auto raw = options::ToFixed16(
          options::EvolutionAtFrame(plan.evolutionStart, plan.evolutionSpeed, plan.fps, *frame));
      if (raw) return app::FrameJob{*frame, *raw, {}};
    }
  }
  // The old entry is replaced before planning, which may throw. render() and filter() call this
  // outside their try blocks with a local entry, so a refused call discards the unfinished one and
  // never stores it as the cache.
  entry = std::make_unique<CachedPlan>();
  entry->plan = engine.plan(OptionsFrom(engine.runtime(), verb, values));
  for (const auto& [key, value] : values) {
    if (PyUnicode_CompareWithASCIIString(key.ptr(), "frame") != 0) entry->keywords[key] = value;
  }
  // Relies on the planner having made at least one job. The job is returned by value and does not
  // depend on the entry's lifetime.
  return entry->plan.jobs.front();
}

// The state behind one Python Renderer: an engine and the last plan of each of the two
// single-frame calls. The two caches are separate, so a script that alternates render() and
// filter() with steady keywords keeps reusing both plans.
struct Renderer {
  // Shared with every FrameIterator made from it, so an iterator still works after Python has
  // dropped the Renderer.
  std::shared_ptr<Engine> engine;
  // Taken out while a call uses them (the GIL held), so that concurrent
  // calls never share a plan's values.
  std::unique_ptr<CachedPlan> cachedRender, cachedFilter;

  py::array_t<uint8_t> render(const py::object& out, const py::kwargs& values) {
    // A second call that comes in while this one renders finds the cache empty and makes its own
    // plan. Whichever finishes last leaves its plan behind.
    std::unique_ptr<CachedPlan> entry = std::move(cachedRender);
    const app::FrameJob job = PlanFor(*engine, Verb::kRender, values, entry);
    app::RenderPlan& plan = entry->plan;
    // The output can be checked only after planning, because the plan decides the layer's size.
    auto array = OutputArray(Verb::kRender, out, plan.layerWidth, plan.layerHeight);
    std::shared_ptr<const Layer> layer;
    {
      // Making the built-in picture may take a while and touches no Python object, so other Python
      // threads can run; the engine's own mutex guards the stored layer.
      py::gil_scoped_release released;
      layer = engine->defaultLayer(plan.layerWidth, plan.layerHeight);
    }
    Frame frame = engine->takeFrame(plan.layerWidth, plan.layerHeight);
    try {
      RenderInto(*engine, plan, plan.values, job, *layer, frame, array);
    } catch (...) {
      // A failed render still gives its frame and plan back. Engine::render keeps `zeroed`
      // truthful on failure, so the frame can be used again; one that was never sized, because the
      // module rendered straight into the array, is dropped by giveFrame.
      engine->giveFrame(std::move(frame));
      cachedRender = std::move(entry);
      throw;
    }
    engine->giveFrame(std::move(frame));
    cachedRender = std::move(entry);
    return array;
  }

  py::array_t<uint8_t> filter(const py::object& image, const py::object& out,
                              const py::kwargs& values) {
    // Checked before the cached plan is taken out, so that a refused image does not cost the cache
    // its entry.
    const py::array picture = CheckedImage(Verb::kFilter, image);
    std::unique_ptr<CachedPlan> entry = std::move(cachedFilter);
    const app::FrameJob job = PlanFor(*engine, Verb::kFilter, values, entry);
    app::RenderPlan& plan = entry->plan;
    // The sizes come from the image and not from the plan, whose layerWidth and layerHeight play
    // no part in this call.
    const auto width = static_cast<int32_t>(picture.shape(1));
    const auto height = static_cast<int32_t>(picture.shape(0));
    auto array = OutputArray(Verb::kFilter, out, width, height);
    Layer layer = engine->takeLayer(width, height);
    Frame frame = engine->takeFrame(width, height);
    try {
      // The picture is fully copied into the layer before any output is written, so out= may be
      // the very array given as image. Both steps are inside the try so that the frame and layer
      // go back to the spares on failure.
      FillLayer(*engine, plan.threads, picture, layer);
      RenderInto(*engine, plan, plan.values, job, layer, frame, array);
    } catch (...) {
      engine->giveFrame(std::move(frame));
      engine->giveLayer(std::move(layer));
      cachedFilter = std::move(entry);
      throw;
    }
    engine->giveFrame(std::move(frame));
    engine->giveLayer(std::move(layer));
    cachedFilter = std::move(entry);
    return array;
  }
};

// frames(): the plan made once; each step renders one frame of its list.
class FrameIterator {
 public:
  FrameIterator(std::shared_ptr<Engine> engine, app::RenderPlan plan,
                std::shared_ptr<const Layer> layer, py::object out)
      : engine_(std::move(engine)),
        plan_(std::move(plan)),
        layer_(std::move(layer)),
        out_(std::move(out)) {
    // Checking here makes frames() itself raise for an unsuitable out, instead of the first step
    // of the loop. The array returned is not needed.
    if (!out_.is_none()) OutputArray(Verb::kFrames, out_, width(), height());
  }
  ~FrameIterator() {
    // Runs when Python drops the iterator, whether or not the list was finished, and lets later
    // renders of this size reuse the frame.
    if (!frame_.image.pixels.empty()) engine_->giveFrame(std::move(frame_));
  }
  FrameIterator(const FrameIterator&) = delete;
  FrameIterator& operator=(const FrameIterator&) = delete;

  std::size_t remaining() const { return plan_.jobs.size() - next_; }

  py::tuple next() {
    // Guarded turns this into Python's StopIteration. next_ stays at the end, so further calls
    // raise it again.
    if (next_ >= plan_.jobs.size()) throw py::stop_iteration();
    CheckSignals();  // Ctrl+C between frames
    const app::FrameJob job = plan_.jobs[next_];
    // Checked again at each step, since the caller may have changed the array's shape or flags in
    // between. With out= each step yields that same array and overwrites the previous frame;
    // without it each step gets a new one.
    auto array = OutputArray(Verb::kFrames, out_, width(), height());
    // Engine::render sizes a frame only when it cannot render straight into the array, so frame_
    // can stay empty for a whole run. Once sized it is kept here until the destructor returns it.
    if (frame_.image.pixels.empty()) frame_ = engine_->takeFrame(width(), height());
    RenderInto(*engine_, plan_, plan_.values, job, *layer_, frame_, array);
    // Advanced after the render, so a step that throws while rendering leaves its frame to be
    // tried again by the next call.
    ++next_;
    CheckSignals();  // a Ctrl+C during the frame stops before it is handed out
    return py::make_tuple(job.frame, std::move(array));
  }

 private:
  std::shared_ptr<Engine> engine_;
  app::RenderPlan plan_;
  std::shared_ptr<const Layer> layer_;
  py::object out_;
  Frame frame_{{}, true};
  std::size_t next_ = 0;

  // The layer gives the size, since with image= it follows the picture and not the plan.
  int32_t width() const { return layer_->image.width; }
  int32_t height() const { return layer_->image.height; }
};

std::string FrameListText(const py::object& frames) {
  // Strings come first because they are iterable as well, and "0-119" must not be taken apart into
  // characters.
  if (py::isinstance<py::str>(frames)) return frames.cast<std::string>();
  if (PyIndex_Check(frames.ptr()) && !PyFloat_Check(frames.ptr())) {
    return ScalarText(Verb::kFrames, "frames", frames);
  }
  if (py::isinstance<py::iterable>(frames)) {
    std::string text;
    for (const py::handle frame : frames) {
      // Bools pass the index test, but ScalarText would write them as "on" or "off", so they are
      // refused along with floats. range(0, 3) gives the text "0,1,2".
      if (!PyIndex_Check(frame.ptr()) || PyFloat_Check(frame.ptr()) ||
          py::isinstance<py::bool_>(frame)) {
        ThrowTypeError(Verb::kFrames, "a frame of frames", "a whole number", frame);
      }
      text += (text.empty() ? "" : ",") + ScalarText(Verb::kFrames, "frames", frame);
    }
    return text;
  }
  ThrowTypeError(Verb::kFrames, "frames", "a frame list such as \"0-119\", a number or numbers",
                 frames);
}

std::unique_ptr<FrameIterator> Frames(Renderer& renderer, const py::object& frames,
                                      const py::object& image, const py::object& out,
                                      const py::kwargs& values) {
  Engine& engine = *renderer.engine;
  RenderOptions options = OptionsFrom(engine.runtime(), Verb::kFrames, values);
  std::optional<py::array> picture;
  if (!image.is_none()) {
    picture = CheckedImage(Verb::kFrames, image);
    // The planner would accept both a size and an image, so the conflict has to be caught here.
    // When both sides are given, the message names width.
    if (options.width || options.height) {
      throw py::type_error(std::string("frames(): ") + (options.width ? "width" : "height") +
                           ": the layer takes the size of image; give one or the other");
    }
  }
  // None: the command's default list (frame 0, or 0 to N-1 with loop=N).
  if (!frames.is_none()) options.frames = FrameListText(frames);
  // Planned before the picture is converted, so that refused options cost no pixel work and the
  // plan's thread count is known to FillLayer.
  app::RenderPlan plan = engine.plan(std::move(options));
  std::shared_ptr<const Layer> layer;
  if (picture) {
    // A layer of the iterator's own, not one from the spares, as it is kept for the whole list.
    // The picture is converted once, so later changes to the caller's array do not reach the
    // frames.
    auto own = std::make_shared<Layer>();
    FillLayer(engine, plan.threads, *picture, *own);
    layer = std::move(own);
  } else {
    py::gil_scoped_release released;
    layer = engine.defaultLayer(plan.layerWidth, plan.layerHeight);
  }
  return std::make_unique<FrameIterator>(renderer.engine, std::move(plan), std::move(layer), out);
}

// ---- Registry and texts -----------------------------------------------------

py::object FromJson(const nlohmann::json& value) {
  if (value.is_boolean()) return py::bool_(value.get<bool>());
  // is_number is true of integers too, so this test has to come before it: 5 becomes an int and
  // 5.0 a float.
  if (value.is_number_integer()) return py::int_(value.get<int64_t>());
  if (value.is_number()) return py::float_(value.get<double>());
  if (value.is_string()) return py::str(value.get<std::string>());
  if (value.is_array()) {
    py::list items;
    for (const auto& item : value) items.append(FromJson(item));
    return py::tuple(items);
  }
  // Reached by null, and equally by a JSON object, for which there is no conversion here.
  return py::none();
}

py::object UserNumber(const host::ParamInfo& param, int32_t raw) {
  if (param.kind == kParamIntSlider) return py::int_(raw);
  // Passes through the printed decimal instead of dividing the raw value, so Python gets the
  // number that the text form spells. The dereference relies on ParseDecimal accepting what
  // FormatFixed16 writes.
  return py::float_(*options::ParseDecimal(options::FormatFixed16(raw)));
}

py::list Params(Renderer& renderer) {
  host::Runtime& runtime = renderer.engine->runtime();
  const host::ParamValues defaults = runtime.defaults();
  py::list list;
  for (const options::ParamOption& option : options::ParamOptions()) {
    const host::ParamInfo* param = options::FindParam(&runtime, option.id);
    // Options whose parameter the loaded module does not have are left out of the list.
    if (param == nullptr) continue;
    py::dict entry;
    entry["name"] = param->name;
    entry["index"] = param->index;
    entry["label"] = options::UserName(*param);
    entry["description"] = options::FullDescription(runtime, *param);
    const options::UserText* text = options::FindUserText(param->id);
    entry["unit"] = text != nullptr ? std::string(text->unit) : std::string();
    entry["option"] = Keyword(options::MainName(option));
    py::list aliases;
    // Walks a comma-separated list. For "--ab,--c" the comma is at 4, giving "ab"; five characters
    // are removed, leaving "--c". With no comma left, both min calls clamp to the length 3, which
    // gives "c" and empties the view.
    for (std::string_view names = option.names; !names.empty();) {
      const std::size_t comma = std::min(names.find(','), names.size());
      aliases.append(Keyword(names.substr(0, comma)));
      names.remove_prefix(std::min(comma + 1, names.size()));
    }
    entry["keywords"] = aliases;
    entry["kind"] = std::string(options::KindName(param->kind));
    entry["purpose"] = std::string(option.purpose);
    const nlohmann::json value = options::JsonValue(*param, defaults);
    // A popup's default is turned into its option word, the spelling a caller can pass back as a
    // keyword value, rather than left as the JSON form.
    entry["default"] = param->kind == kParamPopup
                           ? py::str(options::ChoiceOptionWord(value.get<std::string>()))
                           : FromJson(value);
    // Limits are given for the two slider kinds. Other kinds get None under the same keys, as do
    // the choice lists of anything but a popup, so every entry has the same set of keys.
    const bool slider = param->kind == kParamFixedSlider || param->kind == kParamIntSlider;
    entry["min"] = slider ? UserNumber(*param, param->validMin) : py::none();
    entry["max"] = slider ? UserNumber(*param, param->validMax) : py::none();
    entry["slider_min"] = slider ? UserNumber(*param, param->sliderMin) : py::none();
    entry["slider_max"] = slider ? UserNumber(*param, param->sliderMax) : py::none();
    entry["details"] = options::ParamDetails(*param);
    if (param->kind == kParamPopup) {
      // Three parallel lists: the same position in each describes the same choice.
      py::list words, names, numbers;
      for (const options::UserChoice& choice : options::UserChoices(*param)) {
        words.append(choice.word);
        names.append(choice.name);
        numbers.append(choice.value);
      }
      entry["choices"] = words;
      entry["choice_names"] = names;
      entry["choice_numbers"] = numbers;
    } else {
      entry["choices"] = py::none();
      entry["choice_names"] = py::none();
      entry["choice_numbers"] = py::none();
    }
    list.append(entry);
  }
  return list;
}

py::list Ui(const Renderer& renderer, const py::kwargs& values) {
  app::UiOptions options;
  for (const auto& [key, value] : values) {
    const std::string keyword = py::str(key);
    std::optional<std::string>* field = keyword == "pattern"           ? &options.pattern
                                        : keyword == "tiling"          ? &options.tiling
                                        : keyword == "cycle_evolution" ? &options.cycleEvolution
                                                                       : nullptr;
    if (field == nullptr) {
      throw py::type_error("ui() got an unexpected keyword argument '" + keyword + "'");
    }
    *field = ValueText(Verb::kRender, keyword, value, Shape::kScalar);
  }
  // RunUi writes text to a stream. Asking for JSON makes that text parseable below, where the
  // camel-case keys are renamed in Python's style, "shownAs" to "shown_as" for example.
  options.json = true;
  std::ostringstream out, err;
  app::RunUi(renderer.engine->runtime(), options, out, err);
  py::list list;
  for (const auto& state : nlohmann::json::parse(out.str())) {
    py::dict entry;
    entry["index"] = state["index"].get<int>();
    entry["parameter"] = state["parameter"].get<std::string>();
    entry["enabled"] = state["enabled"].get<bool>();
    entry["name"] = state["name"].get<std::string>();
    entry["shown_as"] = state["shownAs"].get<std::string>();
    entry["ui_flags"] = state["uiFlags"].get<int>();
    list.append(entry);
  }
  return list;
}

// The command's refusals are the caller's values: ValueError. Failures of
// the module or of loading it: RuntimeError. Anything else is rethrown, for
// pybind11's own translation.
void TranslateOurs(std::exception_ptr error) {
  try {
    // The null test is needed because rethrowing an empty exception_ptr is undefined. An exception
    // that no handler below matches leaves this function, which is how pybind11 learns to try its
    // next translator.
    if (error) std::rethrow_exception(error);
  } catch (const options::UsageError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const options::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const host::InvalidValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
  } catch (const options::RunError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const host::ModuleLoadError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  } catch (const host::ModuleError& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
}

// The methods a script calls per frame are called without pybind11's
// dispatcher, which builds two vectors of the arguments per call: a warm
// frame then allocates nothing here beyond a new array numpy makes.
template <class Body>
PyObject* Guarded(const Body& body) noexcept {
  // No C++ exception may cross into the interpreter's C code. The messages of TranslateOurs are
  // tried first; what escapes it, such as py::type_error or an already raised Python error, goes
  // to pybind11. The null result tells Python that an error is set.
  try {
    return body();
  } catch (...) {
    try {
      TranslateOurs(std::current_exception());
    } catch (...) {
      py::detail::translate_exception(std::current_exception());
    }
    return nullptr;
  }
}

// `kwargs` without out=, and out= (None when not given).
std::pair<py::kwargs, py::object> SplitOut(PyObject* kwargs) {
  py::object out = py::none();
  py::kwargs values;
  // Python passes null when the call has no keywords; `values` is then an empty dict.
  if (kwargs != nullptr) {
    values = py::reinterpret_borrow<py::kwargs>(kwargs);
    if (PyObject* given = PyDict_GetItemString(kwargs, "out"); given != nullptr) {
      out = py::reinterpret_borrow<py::object>(given);
      // The entry is removed from a copy so that the dict that was passed in stays as it was.
      // Calls without out= skip the copy.
      values = py::reinterpret_steal<py::kwargs>(PyDict_Copy(kwargs));
      if (!values || PyDict_DelItemString(values.ptr(), "out") != 0) throw py::error_already_set();
    }
  }
  return {std::move(values), std::move(out)};
}

// Renderer.render(*, out=None, **values)
PyObject* RenderCall(PyObject* /*unbound*/, PyObject* args, PyObject* kwargs) noexcept {
  return Guarded([&] {
    // The instance counts as the first positional argument, so 1 means that the caller gave none.
    if (PyTuple_GET_SIZE(args) != 1) {
      throw py::type_error("render() takes keyword arguments only");
    }
    auto& renderer = py::cast<Renderer&>(py::handle(PyTuple_GET_ITEM(args, 0)));
    auto [values, out] = SplitOut(kwargs);
    // release() gives up ownership without dropping the reference, as Python expects a new
    // reference from a C method.
    return renderer.render(out, values).release().ptr();
  });
}

// Renderer.filter(image, *, out=None, **values)
PyObject* FilterCall(PyObject* /*unbound*/, PyObject* args, PyObject* kwargs) noexcept {
  return Guarded([&] {
    // The instance and the image. The image has to be positional: filter(image=x) arrives with one
    // positional argument and is refused here.
    if (PyTuple_GET_SIZE(args) != 2) {
      throw py::type_error("filter() takes the image and keyword arguments");
    }
    auto& renderer = py::cast<Renderer&>(py::handle(PyTuple_GET_ITEM(args, 0)));
    const auto image = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args, 1));
    auto [values, out] = SplitOut(kwargs);
    return renderer.filter(image, out, values).release().ptr();
  });
}

// FrameIterator.__next__()
PyObject* NextCall(PyObject* /*unbound*/, PyObject* self) noexcept {
  return Guarded([&] { return py::cast<FrameIterator&>(py::handle(self)).next().release().ptr(); });
}

// Python keeps a pointer to this definition, so it must live as long as the function made from it,
// hence a global. RenderCall takes three arguments where PyCFunction has two; the cast goes
// through void (*)(), and METH_KEYWORDS makes Python call it with all three.
PyMethodDef kRenderMethod = {
    "render", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(RenderCall)),
    METH_VARARGS | METH_KEYWORDS, "render(*, out=None, **values): one frame (see mosset.render)"};
PyMethodDef kFilterMethod = {
    "filter", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(FilterCall)),
    METH_VARARGS | METH_KEYWORDS,
    "filter(image, *, out=None, **values): one frame over image (see mosset.filter)"};
PyMethodDef kNextMethod = {"__next__", NextCall, METH_O, "The next (frame, array)."};

// A method of a class from a C function taking the instance first.
py::object Method(PyMethodDef& definition) {
  // A bare C function stored on a class is not bound to the instance on lookup. The instancemethod
  // wrapper does that, and so puts the instance first in the arguments; it holds its own reference
  // to the function once the temporary is gone.
  return py::reinterpret_steal<py::object>(PyInstanceMethod_New(
      py::reinterpret_steal<py::object>(PyCFunction_New(&definition, nullptr)).ptr()));
}

}  // namespace
}  // namespace mosset::python

PYBIND11_MODULE(_mosset, m) {
  using namespace mosset::python;
  namespace app = mosset::app;
  namespace host = mosset::host;
  m.doc() = "The Mosset effect module's frames as numpy arrays (see the mosset package).";

  // Serves the methods bound through pybind11 below, such as frames and params. The hand-made ones
  // reach the same translator through Guarded.
  py::register_exception_translator(TranslateOurs);

  // The command's defaults of the options that are not parameters.
  py::dict defaults;
  defaults["width"] = app::kDefaultLayerWidth;
  defaults["height"] = app::kDefaultLayerHeight;
  defaults["fps"] = std::string(app::kDefaultFps);
  defaults["max_side"] = mosset::imaging::kMaxImageDimension;
  defaults["max_threads"] = kMaxThreads;
  m.attr("DEFAULTS") = defaults;

  py::class_<FrameIterator> iterator(m, "FrameIterator",
                                     "Frames of a list, rendered one per step.");
  // The iterator cannot be copied; pybind11 finds the Python object that already wraps the
  // returned reference and hands that back.
  iterator.def("__iter__", [](FrameIterator& self) -> FrameIterator& { return self; })
      .def("__length_hint__", &FrameIterator::remaining);
  // Assigning the name on the finished class also fills the type's iteration slot, so for loops
  // and next() both reach NextCall.
  iterator.attr("__next__") = Method(kNextMethod);

  py::class_<Renderer> renderer(m, "Renderer");
  renderer
      .def(py::init([](int threads, const std::optional<std::string>& module) {
             if (threads < 0 || threads > kMaxThreads) {
               throw py::value_error("Renderer(): threads " + std::to_string(threads) +
                                     " is outside 0 to " + std::to_string(kMaxThreads) +
                                     " (0: every core)");
             }
             std::optional<std::filesystem::path> path;
             if (module) path = *module;
             // Loading the module may be slow, and the arguments are C++ values by now, so other
             // Python threads can run during it.
             py::gil_scoped_release released;
             return Renderer{std::make_shared<Engine>(path, threads), nullptr, nullptr};
           }),
           py::arg("threads") = 0, py::arg("module") = py::none())
      .def("frames", &Frames, py::arg("frames") = py::none(), py::kw_only(),
           py::arg("image") = py::none(), py::arg("out") = py::none())
      .def("params", &Params)
      .def("ui", &Ui)
      .def("about", [](Renderer& self) { return self.engine->runtime().about(); })
      .def_property_readonly(
          "module_path",
          [](const Renderer& self) { return self.engine->runtime().modulePath().string(); })
      .def_property_readonly("threads",
                             [](const Renderer& self) { return self.engine->threads(); });
  renderer.attr("render") = Method(kRenderMethod);
  renderer.attr("filter") = Method(kFilterMethod);
}
