// Arbitrary text into the value parsers of the mosset command: numbers,
// fractions, points, frame lists, output names, parameter values and preset
// files. The first byte picks the parser, the rest is its text. Each parser
// must accept the text or refuse it with its own error type; what it
// accepts must keep the promises of its header (ranges, round trips, no
// duplicates).
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "mosset/app/frame_list.h"
#include "mosset/app/output_name.h"
#include "mosset/app/preset.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "mosset/options/param_values.h"

namespace {

namespace app = mosset::app;
namespace options = mosset::options;
using mosset::fuzz::ByteReader;
using mosset::host::ParamInfo;
using mosset::host::ParamValues;
using mosset::host::Runtime;
using mosset::host::RuntimeOptions;

// Ends the run through abort, which libFuzzer records as a crash together with the input. Since it
// is not an exception, a Fail inside a try block cannot be swallowed by the catch below it, and
// callers need no return after it.
[[noreturn]] void Fail(const char* what, std::string_view text) {
  // A string_view need not end in a null byte, so the length goes in as the %.* precision;
  // printing still stops at a null byte inside the text.
  std::fprintf(stderr, "cli_fuzzer: %s: \"%.*s\"\n", what, static_cast<int>(text.size()),
               text.data());
  std::abort();
}

// Presets name parameters by what the module registers, so the parsers need
// the real module; one per process.
Runtime& TheRuntime() {
  // The lambda builds the options in place, so the runtime is constructed on the first call and
  // later calls share that one object.
  static Runtime runtime([] {
    RuntimeOptions options;
    options.threads = 1;
    return options;
  }());
  return runtime;
}

// The preset loader reads files: one scratch file per process.
class ScratchFile {
 public:
  ScratchFile() {
    // This must be a writable array: mkstemp replaces the six X characters in place, and path_ is
    // taken from the result.
    char name[] = "/tmp/mosset-cli-fuzz-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) Fail("cannot make a scratch file", name);
    // Only the name is needed from here on. The file stays on disk and keeps the name taken, and
    // Write reopens it by path.
    close(fd);
    path_ = name;
  }
  // Runs at normal exit. After a Fail the file stays behind, because abort skips static
  // destructors. The error_code overload keeps a failed removal from throwing here.
  ~ScratchFile() {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  // Replaces the whole content, so a short text leaves no tail of a longer earlier one. The stream
  // closes on return, before the caller opens the path. The reference is valid as long as this
  // object lives.
  const std::filesystem::path& Write(std::string_view text) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) Fail("cannot write the scratch file", path_.string());
    return path_;
  }

 private:
  std::filesystem::path path_;
};

void FuzzNumbers(std::string_view text) {
  if (const auto value = options::ParseDecimal(text)) {
    if (!std::isfinite(*value)) Fail("ParseDecimal gave a value that is not finite", text);
    if (const auto raw = options::ToFixed16(*value)) {
      const std::string shown = options::FormatFixed16(*raw);
      const auto again = options::ParseDecimal(shown);
      // The comparison is between fixed values, not decimals, as the text may carry more digits
      // than the fixed form keeps.
      if (!again || options::ToFixed16(*again) != raw)
        Fail("FormatFixed16 does not round-trip", text);
    }
    // The result is dropped here and in the two calls after the block: they only have to return.
    // They sit outside any try, so an exception from them would end the process.
    options::FormatDecimal(*value);
  }
  options::ParseInteger(text);
  options::Quoted(text);
  try {
    const options::Fraction fraction = options::ParseFraction(text);
    if (fraction.numerator < 1 || fraction.denominator < 1 || fraction.denominator > 0x7FFFFFFFu)
      Fail("ParseFraction accepted a fraction outside 1..2^31-1", text);
  } catch (const options::ValueError&) {
  }
  try {
    const auto [x, y] = options::ParseDecimalPair(text);
    if (!std::isfinite(x) || !std::isfinite(y)) Fail("ParseDecimalPair gave a non-finite", text);
  } catch (const options::ValueError&) {
  }
}

void FuzzFrameList(ByteReader& in) {
  // Size and index are drawn before Rest takes the remaining bytes as text. Both lie in 0..63, so
  // zero sizes and indexes past the last chunk come up often.
  const uint64_t chunkSize = in.Uint32() % 64;
  const uint64_t chunkIndex = in.Uint32() % 64;
  const std::string_view text = in.Rest();
  std::vector<int64_t> frames;
  try {
    frames = app::ParseFrameList(text);
  } catch (const options::ValueError&) {
    return;
  }
  if (frames.empty() || frames.size() > app::kMaxFrameCount)
    Fail("ParseFrameList gave an empty or oversized list", text);
  for (const int64_t frame : frames)
    if (frame < 0 || frame > app::kMaxFrameNumber) Fail("a frame outside 0..max", text);
  // Lists run to millions of frames: a sorted copy finds duplicates fast.
  std::vector<int64_t> sorted = frames;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    Fail("a frame listed twice was accepted", text);
  const app::ChunkRange chunk = app::ChunkOfList(frames.size(), chunkSize, chunkIndex);
  // The range is half open, so begin == end is a valid empty chunk. With 25 frames and size 10,
  // 20..25 passes but 20..30 fails. Size 0 sets no limit on the length.
  if (chunk.begin > chunk.end || chunk.end > frames.size() ||
      (chunkSize > 0 && chunk.end - chunk.begin > chunkSize))
    Fail("ChunkOfList gave a range outside the list", text);
}

void FuzzOutputName(ByteReader& in) {
  const int64_t first = in.InRange(-999'999'999, 999'999'999);
  const int64_t second = in.InRange(-999'999'999, 999'999'999);
  const std::string_view text = in.Rest();
  try {
    const app::OutputName name = app::OutputName::Parse(std::filesystem::path(std::string(text)));
    const auto a = name.forFrame(first);
    const auto b = name.forFrame(second);
    // Equal draws rightly give equal names, so the clash counts only when the two numbers differ.
    if (name.numbered() && first != second && a == b) Fail("two frames map to the same file", text);
    if (!name.numbered() && a != b) Fail("an unnumbered name depends on the frame", text);
    if (a.parent_path() != name.path().parent_path()) Fail("a frame file left its folder", text);
  } catch (const options::ValueError&) {
  }
}

// Compares parameter by parameter: points by both coordinates, other kinds by their raw value.
// Kinds that hold no value are skipped, so a difference there does not count.
bool SameValues(const Runtime& runtime, const ParamValues& a, const ParamValues& b) {
  for (const ParamInfo& param : runtime.params()) {
    const auto index = static_cast<size_t>(param.index);
    if (param.kind == kParamPoint) {
      if (a[index].u.point.x != b[index].u.point.x || a[index].u.point.y != b[index].u.point.y)
        return false;
    } else if (options::HoldsValue(param) && a.raw(index) != b.raw(index)) {
      return false;
    }
  }
  return true;
}

void FuzzParamValue(ByteReader& in) {
  const Runtime& runtime = TheRuntime();
  const auto params = runtime.params();
  // The byte wraps around the list: with 10 parameters, 23 picks index 3. One byte reaches no
  // further than the first 256 entries.
  const ParamInfo& param = params[in.Byte() % params.size()];
  const std::string_view text = in.Rest();
  // Starting from the defaults means the chosen parameter is the one the text sets, so a later
  // failure points to that text.
  ParamValues values = runtime.defaults();
  try {
    options::SetFromText(values, param, text);
  } catch (const options::ValueError&) {
    return;
  } catch (const mosset::host::InvalidValueError&) {
    // Only kinds without a value (layer, group markers) may end up here.
    if (options::HoldsValue(param)) Fail("a value parameter refused by the registry", text);
    return;
  }
  try {
    runtime.validate(values);
  } catch (const mosset::host::InvalidValueError&) {
    Fail("an accepted value lies outside the registered range", text);
  }
  // What a value is shown as reads back as the same value.
  const std::string shown = options::FormatValue(param, values);
  // A fresh set of defaults, not a copy of values: if SetFromText stored nothing, the comparison
  // below would show it.
  ParamValues again = runtime.defaults();
  try {
    options::SetFromText(again, param, shown);
  } catch (const options::ValueError&) {
    Fail("the shown form of an accepted value is refused", text);
  }
  if (!SameValues(runtime, values, again)) Fail("a value changed through its shown form", text);
}

void FuzzPreset(ScratchFile& scratch, std::string_view text) {
  const Runtime& runtime = TheRuntime();
  ParamValues values = runtime.defaults();
  try {
    // A malformed file and a preset that does not fit the parameters are both refused with
    // UsageError. Values may be half changed by then, but they are local and dropped.
    const nlohmann::json preset = app::LoadPresetFile(scratch.Write(text));
    app::ApplyPreset(runtime, preset, values, "fuzz preset");
  } catch (const options::UsageError&) {
    return;
  }
  try {
    runtime.validate(values);
  } catch (const mosset::host::InvalidValueError&) {
    Fail("a preset set a value outside the registered range", text);
  }
  // A preset made from the values loads back to the same values.
  ParamValues again = runtime.defaults();
  try {
    // The second pass goes from MakePreset straight to ApplyPreset in memory, without the scratch
    // file. A refusal is now a failure, since the values have already passed validate.
    app::ApplyPreset(runtime, app::MakePreset(runtime, values), again, "saved preset");
  } catch (const options::UsageError&) {
    Fail("a preset made from accepted values is refused", text);
  }
  if (!SameValues(runtime, values, again)) Fail("values changed through a saved preset", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Created on the first input and reused for the later ones, which saves making a new file each
  // time.
  static ScratchFile scratch;
  ByteReader in(data, size);
  // The remainder picks the parser, so byte 7 gives 2, the output names. It must be read before
  // Rest, or it would become part of the text.
  switch (in.Byte() % 5) {
    case 0:
      FuzzNumbers(in.Rest());
      break;
    case 1:
      FuzzFrameList(in);
      break;
    case 2:
      FuzzOutputName(in);
      break;
    case 3:
      FuzzParamValue(in);
      break;
    default:
      FuzzPreset(scratch, in.Rest());
      break;
  }
  // Refused texts return 0 as well, so libFuzzer may keep them in its corpus and mutate them
  // further.
  return 0;
}
