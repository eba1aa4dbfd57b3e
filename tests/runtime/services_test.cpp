// The host services that need no module: text, string tables, blocks,
// worlds, sampling, scaling and the pixel iteration.
#include "services.h"

#include <gtest/gtest.h>
#include <oneapi/tbb/info.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "mosset/runtime/parallel.h"
#include "runtime_impl.h"

namespace mosset::host::detail {
namespace {

// ---- Text ------------------------------------------------------------------

struct FormatCase {
  const char* format;
  std::vector<int32_t> values;
  // Counts the terminator too: capacity 4 leaves room for the three characters abc.
  size_t capacity;
  const char* expected;
  int32_t status;
};

// The expected texts fix the conversions to 32 bits: the value -1 prints as 4294967295 through %u
// and %lu, and INT_MIN prints as 80000000 through %x. A marker with no value left stays in the
// text and turns the status into an error, while a text cut short by the capacity still returns 0.
TEST(FormatText, SubstitutesBoundsAndTerminates) {
  const FormatCase cases[] = {
      {"v%ld.%ld", {1, 1}, 64, "v1.1", 0},
      {"%d %i %u %x %%", {-5, 7, -1, 255}, 64, "-5 7 4294967295 ff %", 0},
      {"%lu|%d|%x", {-1, INT_MIN, INT_MIN}, 64, "4294967295|-2147483648|80000000", 0},
      // Not one of ours: copied as it stands, never interpreted.
      {"%s %n %5d %", {}, 64, "%s %n %5d %", 0},
      {"a %d b %d", {3}, 64, "a 3 b %d", kErrHostBadParameter},
      {"abcdef", {}, 4, "abc", 0},
      {"%d", {123456}, 4, "123", 0},
      {"x%dy", {42}, 1, "", 0},
      {"", {}, 8, "", 0},
  };
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[80];
    // The largest capacity in the table is 64, so at least 16 of the 80 bytes lie past the limit.
    // Filling them with a known character makes a write beyond the capacity show up in the loop
    // below.
    std::memset(buffer, '#', sizeof buffer);
    const int32_t status = FormatText(buffer, c.capacity, c.format, c.values.data(),
                                      static_cast<int32_t>(c.values.size()));
    EXPECT_EQ(status, c.status);
    EXPECT_STREQ(buffer, c.expected);
    for (size_t i = c.capacity; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#') << "wrote " << i;
  }
}

TEST(FormatText, RefusesMissingArguments) {
  char buffer[8] = "old";
  EXPECT_EQ(FormatText(nullptr, 8, "x", nullptr, 0), kErrHostBadParameter);
  // With a capacity of 0 not even a terminator fits, so the buffer has to keep its old text.
  EXPECT_EQ(FormatText(buffer, 0, "x", nullptr, 0), kErrHostBadParameter);
  EXPECT_STREQ(buffer, "old");
  // A null format is refused as well, but here there is room for a terminator, so the caller is
  // left with an empty string and not with stale text.
  EXPECT_EQ(FormatText(buffer, 8, nullptr, nullptr, 0), kErrHostBadParameter);
  EXPECT_STREQ(buffer, "");
  // A value count of 1 with a null value array is refused, whereas the null array with count 0 in
  // the calls above is not what makes them fail.
  EXPECT_EQ(FormatText(buffer, 8, "%d", nullptr, 1), kErrHostBadParameter);
}

// Truncation counts as success here: ten digits into capacity 5 give 0123 and status 0. A null
// source is an error, yet it still leaves a terminated empty string behind.
TEST(CopyText, HasStrlcpySemantics) {
  struct Case {
    const char* source;
    size_t capacity;
    const char* expected;
    int32_t status;
  };
  const Case cases[] = {
      {"Cells Horizontal", 32, "Cells Horizontal", 0},
      {"0123456789", 5, "0123", 0},
      {"x", 1, "", 0},
      {nullptr, 8, "", kErrHostBadParameter},
  };
  for (const Case& c : cases) {
    char buffer[40];
    std::memset(buffer, '#', sizeof buffer);
    EXPECT_EQ(CopyText(buffer, c.capacity, c.source), c.status);
    EXPECT_STREQ(buffer, c.expected);
    for (size_t i = c.capacity; i < sizeof buffer; ++i) ASSERT_EQ(buffer[i], '#');
  }
  EXPECT_EQ(CopyText(nullptr, 4, "x"), kErrHostBadParameter);
}

TEST(ExpandMarkup, ReplacesTheHostTokensOnly) {
  EXPECT_EQ(ExpandMarkup("A#{cr}B #{copy} {{*CopyYear*}}.", 2031), "A\nB \xC2\xA9 2031.");
  EXPECT_EQ(ExpandMarkup("#{c #{cr #{CR} {{*CopyYear*} {x}", 2031),
            "#{c #{cr #{CR} {{*CopyYear*} {x}");
  EXPECT_EQ(ExpandMarkup("#{cr}#{cr}", 1), "\n\n");
}

// ---- String tables ---------------------------------------------------------

constexpr StringTableEntry kTerminator{nullptr,
                                       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}};

TEST(StringTable, ParsesEntriesUpToTheTerminator) {
  const StringTableEntry entries[] = {
      {"$$$/T/0000=About#{cr}#{copy} {{*CopyYear*}}", {}},
      {"$$$/T/0001=A|B=C", {}},  // only the first '=' ends the key
      {"$$$/T/0002=", {}},
      kTerminator,
  };
  // The count of 4 includes the terminator, which is why the parsed table holds only three texts.
  const StringTableDescriptor descriptor{"T", 4, entries, 0};
  int32_t error = -1;
  auto table = ParseStringTable(&descriptor, 2040, &error);
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->name, "T");
  ASSERT_EQ(table->texts.size(), 3u);
  EXPECT_EQ(table->keys[1], "$$$/T/0001");
  // Markup is expanded while parsing, with the year given to ParseStringTable, so the lookup
  // returns finished text and takes no year of its own.
  EXPECT_STREQ(StringTableText(table.get(), 0), "About\n\xC2\xA9 2040");
  EXPECT_STREQ(StringTableText(table.get(), 1), "A|B=C");
  EXPECT_STREQ(StringTableText(table.get(), 2), "");
  EXPECT_EQ(StringTableText(table.get(), 3), nullptr);
  EXPECT_EQ(StringTableText(table.get(), -1), nullptr);
  EXPECT_EQ(StringTableText(nullptr, 0), nullptr);
  // The lookup takes a bare pointer, so it has to tell a table made by ParseStringTable from other
  // memory. A zeroed block must give null and not a text.
  uint64_t foreign[8] = {};  // some other block, as large as a table's head
  EXPECT_EQ(StringTableText(foreign, 0), nullptr);
}

TEST(StringTable, RefusesMalformedTables) {
  const StringTableEntry unterminated[] = {{"k=v", {}}, {"k2=v2", {}}};
  // The null text stands before the last entry. It must count as an error and not as an early end
  // of the table, or k=v would be accepted as a table of one text.
  const StringTableEntry nullText[] = {{"k=v", {}}, {nullptr, {}}, kTerminator};
  const StringTableEntry noEquals[] = {{"key only", {}}, kTerminator};
  const StringTableDescriptor cases[] = {
      {"unterminated", 2, unterminated, 0}, {"null text", 3, nullText, 0},
      {"no equals", 2, noEquals, 0},        {"no entries", 2, nullptr, 0},
      {"zero count", 0, noEquals, 0},       {"absurd count", uint64_t{1} << 40, noEquals, 0},
  };
  for (const StringTableDescriptor& descriptor : cases) {
    SCOPED_TRACE(descriptor.name);
    int32_t error = 0;
    // The reason is an optional output: the calls that leave it out must still report the error
    // code. Where it is given, a refusal has to fill it with something.
    std::string why;
    EXPECT_EQ(ParseStringTable(&descriptor, 2000, &error, &why), nullptr);
    EXPECT_EQ(error, kErrHostBadParameter);
    EXPECT_FALSE(why.empty());
  }
  int32_t error = 0;
  EXPECT_EQ(ParseStringTable(nullptr, 2000, &error), nullptr);
  EXPECT_EQ(error, kErrHostBadParameter);
}

// ---- Suites ----------------------------------------------------------------

TEST(BasicSuite, GrantsOnlyTheParamUtilsSuiteVersion3) {
  const BasicSuite* basic = BasicSuiteTable();
  struct Case {
    const char* name;
    int32_t version;
  };
  // Versions 2 and 4 sit on either side of the one on offer, so neither an older nor a newer
  // request may be met with it. The third case has the right version under a different name.
  for (const Case c : {Case{kParamUtilsSuiteName, 2}, Case{kParamUtilsSuiteName, 4},
                       Case{"PF Param Utils", 3}, Case{nullptr, 3}}) {
    const void* slot = nullptr;
    EXPECT_EQ(basic->acquireSuite(c.name, c.version, &slot), kErrHostBadParameter);
    // A refused acquire must leave null in the slot, so a module that ignores the status cannot
    // pick up a table of the wrong layout.
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(basic->releaseSuite(c.name, c.version), kErrHostBadParameter);
  }
  const void* slot = nullptr;
  ASSERT_EQ(basic->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, &slot), kErrNone);
  ASSERT_NE(slot, nullptr);
  // The slot is untyped, and the cast is valid only because the name and version just granted
  // select this struct.
  EXPECT_NE(static_cast<const ParamUtilsSuite3*>(slot)->updateParamUi, nullptr);
  EXPECT_EQ(basic->releaseSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion), kErrNone);
  EXPECT_EQ(basic->acquireSuite(kParamUtilsSuiteName, kParamUtilsSuiteVersion, nullptr),
            kErrHostBadParameter);
}

// ---- Blocks and worlds -----------------------------------------------------

TEST(Handles, PointAtAZeroedBlockAndFreeOnce) {
  // Only the address of this variable matters. It serves as the owner tag that FreeHandle has to
  // hand back.
  int owner = 0;
  MemHandle handle = AllocateHandle(40, &owner);
  ASSERT_NE(handle, nullptr);
  ASSERT_NE(*handle, nullptr);
  EXPECT_EQ(HandleSize(handle), 40u);
  const auto* bytes = static_cast<const unsigned char*>(*handle);
  for (int i = 0; i < 40; ++i) ASSERT_EQ(bytes[i], 0);
  // Overwrites the whole block before freeing it. The free must still succeed and report the
  // owner, so the bookkeeping cannot live within the 40 bytes that a module may write.
  std::memset(*handle, 0xAB, 40);
  void* freedOwner = nullptr;
  EXPECT_TRUE(FreeHandle(handle, &freedOwner));
  EXPECT_EQ(freedOwner, &owner);
  EXPECT_FALSE(FreeHandle(nullptr, nullptr));
  // A request for 2 to the power 62 bytes cannot be met and has to come back as null, with no
  // exception reaching the caller.
  EXPECT_EQ(AllocateHandle(uint64_t{1} << 62, nullptr), nullptr);
  // A size of 0 still gives a handle that is not null, so null always means failure in these
  // calls, and the empty handle has to be freed like the others.
  MemHandle empty = AllocateHandle(0, nullptr);
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(FreeHandle(empty, nullptr));
}

TEST(Worlds, AreZeroedAndRefuseBadSizes) {
  LayerWorld world{};
  ASSERT_EQ(AllocateWorld(7, 3, 0, &world, nullptr), kErrNone);
  EXPECT_EQ(world.width, 7);
  EXPECT_EQ(world.height, 3);
  // Rows may be longer than the width, so pixels are addressed through rowPixels and not through
  // width, as the loop below does.
  EXPECT_GE(world.rowPixels, 7);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 7; ++x) {
      const Pixel8& p = world.data[y * world.rowPixels + x];
      // The bitwise or of the four channels is 0 only if each of them is 0.
      ASSERT_EQ(p.alpha | p.red | p.green | p.blue, 0);
    }
  EXPECT_EQ(FreeWorld(&world, nullptr), kErrNone);
  // Freeing clears the data pointer in the caller's struct, and the second free of the same struct
  // is then refused.
  EXPECT_EQ(world.data, nullptr);
  EXPECT_EQ(FreeWorld(&world, nullptr), kErrHostBadParameter);

  struct Size {
    int32_t width, height, flags;
  };
  // The cases cover a zero width, a negative height, a side one past the limit, two sides that
  // each meet the limit but make too large an area together, and a nonzero flag.
  for (Size s : {Size{0, 5, 0}, Size{5, -1, 0}, Size{kMaxWorldSide + 1, 1, 0},
                 Size{kMaxWorldSide, kMaxWorldSide, 0}, Size{4, 4, 1}}) {
    LayerWorld bad{};
    EXPECT_EQ(AllocateWorld(s.width, s.height, s.flags, &bad, nullptr), kErrHostBadParameter)
        << s.width << "x" << s.height;
    // A refusal must not leave a pointer in the struct that a caller could take for pixels.
    EXPECT_EQ(bad.data, nullptr);
  }
  // A world the host did not make (an input layer) cannot be disposed of.
  Pixel8 pixels[4] = {};
  LayerWorld foreign{2, 2, 2, 0, pixels, nullptr};
  EXPECT_EQ(FreeWorld(&foreign, nullptr), kErrHostBadParameter);
}

// ---- Images for the pixel tests ----------------------------------------------

struct TestImage {
  // The rows are width plus padding pixels long. Padding makes the stride differ from the width,
  // so code that confuses the two reads or writes the wrong pixel.
  int32_t width, height, rowPixels;
  std::vector<Pixel8> pixels;
  TestImage(int32_t w, int32_t h, int32_t padding = 0)
      : width(w), height(h), rowPixels(w + padding), pixels(size_t(w + padding) * h) {}
  Pixel8& at(int32_t x, int32_t y) { return pixels[size_t(y) * rowPixels + x]; }
  // The returned world points into the pixels vector and owns nothing. The image has to outlive
  // it, and the vector must not be resized while the world is in use.
  LayerWorld world() { return LayerWorld{width, height, rowPixels, 0, pixels.data(), nullptr}; }
};

// The same seed gives the same image on every run, so a failure can be repeated. The padding is
// filled with random values as well, which makes a read past the end of a row likely to change a
// result.
TestImage RandomImage(int32_t w, int32_t h, uint32_t seed, int32_t padding = 0) {
  TestImage image(w, h, padding);
  std::mt19937 random(seed);
  for (Pixel8& p : image.pixels) {
    const uint32_t bits = random();
    p = Pixel8{uint8_t(bits), uint8_t(bits >> 8), uint8_t(bits >> 16), uint8_t(bits >> 24)};
  }
  return image;
}

// The tests call this inside ASSERT_TRUE, where it is in scope. ASSERT_EQ would do the comparison
// inside gtest, and argument-dependent lookup does not reach into an unnamed namespace.
bool operator==(const Pixel8& a, const Pixel8& b) {
  return a.alpha == b.alpha && a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// ---- Sampling --------------------------------------------------------------

TEST(SubpixelSample, AWorldOfOneColourSamplesBackThatColour) {
  TestImage image(5, 4);
  const Pixel8 colour{201, 3, 77, 255};
  for (Pixel8& p : image.pixels) p = colour;
  LayerWorld world = image.world();
  SampleRecord record{&world, 0, 0, {0, 0}};
  std::mt19937 random(9);
  for (int i = 0; i < 2000; ++i) {
    // Coordinates are 16.16 fixed point. This range runs from -2 to just under 6 pixels, so
    // samples fall inside the 5x4 image and beyond each of its edges.
    const int32_t x = int32_t(random() % (8 << 16)) - (2 << 16);
    const int32_t y = int32_t(random() % (8 << 16)) - (2 << 16);
    Pixel8 out{};
    ASSERT_EQ(SubpixelSample(x, y, &record, &out), kErrNone);
    // The match is exact, so the weights of the neighbouring pixels must add up to one whole at
    // every fraction; a loss in rounding would turn 201 into 200.
    ASSERT_TRUE(out == colour) << x << "," << y;
  }
}

TEST(SubpixelSample, InterpolatesBilinearlyAndClampsToTheWorld) {
  TestImage image(2, 2);
  image.at(0, 0) = {0, 0, 0, 0};
  image.at(1, 0) = {255, 255, 100, 10};
  image.at(0, 1) = {0, 100, 0, 0};
  image.at(1, 1) = {255, 255, 255, 255};
  LayerWorld world = image.world();
  const SampleRecord record{&world, 0, 0, {0, 0}};
  struct Case {
    int32_t x, y;
    Pixel8 expected;
  };
  // Halves round up, and each channel is mixed by position alone without being weighted by alpha.
  // In the last case x clamps to column 1 and y lies halfway between its two rows: (100 + 255) / 2
  // = 177.5 gives 178, and (10 + 255) / 2 = 132.5 gives 133.
  const Case cases[] = {
      {0, 0, {0, 0, 0, 0}},
      {1 << 16, 1 << 16, {255, 255, 255, 255}},
      {1 << 15, 0, {128, 128, 50, 5}},  // 127.5 rounds up
      {0, 1 << 15, {0, 50, 0, 0}},
      {1 << 14, 0, {64, 64, 25, 3}},             // 63.75, 63.75, 25, 2.5
      {1 << 15, 1 << 15, {128, 153, 89, 66}},    // (0+255+0+255)/4 = 127.5, 152.5, 88.75, 66.25
      {-5 << 16, -7 << 16, {0, 0, 0, 0}},        // clamped to the first pixel
      {9 << 16, 1 << 15, {255, 255, 178, 133}},  // x clamped to the last column
  };
  for (const Case& c : cases) {
    Pixel8 out{};
    ASSERT_EQ(SubpixelSample(c.x, c.y, &record, &out), kErrNone);
    EXPECT_TRUE(out == c.expected) << c.x << "," << c.y << " -> " << int(out.alpha) << " "
                                   << int(out.red) << " " << int(out.green) << " " << int(out.blue);
  }
}

TEST(SubpixelSample, WorldsWiderThan16Dot16CanAddressClampToTheLastReachableColumn) {
  // 40000 columns: (width - 1) * 65536 does not fit in 32 bits.
  TestImage image(40000, 2);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < image.width; ++x)
      image.at(x, y) = {255, uint8_t(x), uint8_t(x >> 8), 9};
  LayerWorld world = image.world();
  const SampleRecord record{&world, 0, 0, {0, 0}};
  struct Case {
    int32_t x;
    int32_t column;
  };
  // The pixels carry their column number in red (low byte) and green (high byte). For INT32_MAX
  // the blend of columns 32767 and 32768 has red 255/65536, which rounds to 0, and green just
  // under 128, which rounds to 128: exactly the pixel of column 32768. Higher columns are beyond
  // what the coordinate can express.
  const Case cases[] = {
      {0, 0},
      {32767 << 16, 32767},
      {INT32_MAX, 32768},  // 65535/65536 of the way from column 32767 to the next
      {INT32_MIN, 0},
  };
  for (const Case& c : cases) {
    Pixel8 out{};
    ASSERT_EQ(SubpixelSample(c.x, 1 << 16, &record, &out), kErrNone);
    EXPECT_TRUE(out == image.at(c.column, 1)) << c.x;
  }
}

TEST(SubpixelSample, RefusesBadRecords) {
  TestImage image(2, 2);
  LayerWorld world = image.world();
  Pixel8 out{};
  // This record is well formed, so the call that uses it can fail only because of its null output
  // pointer.
  const SampleRecord clampBilinear{&world, 0, 0, {0, 0}};
  const SampleRecord otherEdge{&world, 1, 0, {0, 0}};
  const SampleRecord otherFilter{&world, 0, 2, {0, 0}};
  const SampleRecord noWorld{nullptr, 0, 0, {0, 0}};
  EXPECT_EQ(SubpixelSample(0, 0, &otherEdge, &out), kErrHostBadParameter);
  EXPECT_EQ(SubpixelSample(0, 0, &otherFilter, &out), kErrHostBadParameter);
  EXPECT_EQ(SubpixelSample(0, 0, &noWorld, &out), kErrHostBadParameter);
  EXPECT_EQ(SubpixelSample(0, 0, nullptr, &out), kErrHostBadParameter);
  EXPECT_EQ(SubpixelSample(0, 0, &clampBilinear, nullptr), kErrHostBadParameter);
}

// ---- Scaling ---------------------------------------------------------------

// The area average written out in two dimensions, straight from the
// definition: every source pixel weighted by its overlap with the target
// pixel, in units where the target pixel is sw x sh and a source pixel dw x dh.
TestImage ReferenceScale(TestImage& source, int32_t dw, int32_t dh) {
  TestImage target(dw, dh);
  const int64_t sw = source.width, sh = source.height;
  // Length shared by target pixel j and source pixel i on one axis, cut into s * d units so that
  // both have whole-number edges. For s = 3 and d = 2, target pixel 0 covers 0 to 3 and source
  // pixel 1 covers 2 to 4, so they share 1 unit.
  auto overlap = [](int64_t j, int64_t i, int64_t s, int64_t d) -> int64_t {
    const int64_t begin = std::max(j * s, i * d), end = std::min((j + 1) * s, (i + 1) * d);
    return end > begin ? end - begin : 0;
  };
  for (int32_t k = 0; k < dh; ++k)
    for (int32_t j = 0; j < dw; ++j) {
      uint64_t sum[4] = {};
      for (int32_t y = 0; y < sh; ++y)
        for (int32_t x = 0; x < sw; ++x) {
          const uint64_t w = uint64_t(overlap(j, x, sw, dw) * overlap(k, y, sh, dh));
          const Pixel8& p = source.at(x, y);
          sum[0] += w * p.alpha;
          sum[1] += w * p.red;
          sum[2] += w * p.green;
          sum[3] += w * p.blue;
        }
      // The overlaps of one target pixel add up to its own size, sw * sh, so this is the sum of
      // the weights. Adding half of it before dividing rounds to the nearest value, with halves
      // going up.
      const uint64_t total = uint64_t(sw * sh);
      target.at(j, k) =
          Pixel8{uint8_t((sum[0] + total / 2) / total), uint8_t((sum[1] + total / 2) / total),
                 uint8_t((sum[2] + total / 2) / total), uint8_t((sum[3] + total / 2) / total)};
    }
  return target;
}

TEST(ScaleWorld, MatchesTheAreaAverageDefinition) {
  tbb::task_arena arena(4);
  std::mt19937 random(5);
  for (int trial = 0; trial < 60; ++trial) {
    // The sizes are drawn independently, so the trials mix enlarging on one axis with shrinking on
    // the other, and include sides of a single pixel.
    const int32_t sw = 1 + random() % 13, sh = 1 + random() % 11;
    const int32_t dw = 1 + random() % 13, dh = 1 + random() % 11;
    SCOPED_TRACE(std::to_string(sw) + "x" + std::to_string(sh) + " -> " + std::to_string(dw) + "x" +
                 std::to_string(dh));
    TestImage source = RandomImage(sw, sh, trial, trial % 3);
    TestImage expected = ReferenceScale(source, dw, dh);
    TestImage target(dw, dh, 2);
    LayerWorld from = source.world(), to = target.world();
    // Odd trials run in the arena and even ones without it, against the same reference, so both
    // ways have to give identical pixels.
    ASSERT_EQ(ScaleWorld(&from, &to, nullptr, nullptr, trial % 2 ? &arena : nullptr), kErrNone);
    for (int32_t y = 0; y < dh; ++y)
      for (int32_t x = 0; x < dw; ++x) ASSERT_TRUE(target.at(x, y) == expected.at(x, y));
  }
}

TEST(ScaleWorld, KnownValuesAndThreadIndependence) {
  // Three pixels into two: weights 2:1 and 1:2 of three units each.
  TestImage row(3, 1);
  row.at(0, 0) = {0, 0, 0, 0};
  row.at(1, 0) = {90, 90, 90, 90};
  row.at(2, 0) = {255, 255, 255, 255};
  TestImage two(2, 1);
  LayerWorld from = row.world(), to = two.world();
  ASSERT_EQ(ScaleWorld(&from, &to, nullptr, nullptr, nullptr), kErrNone);
  // Source pixel 0 gives two units and pixel 1 gives one: (2 * 0 + 1 * 90) / 3 = 30. The
  // right-hand pixel gets (1 * 90 + 2 * 255) / 3 = 200.
  EXPECT_EQ(two.at(0, 0).red, 30);
  EXPECT_EQ(two.at(1, 0).red, 200);

  // A frame-sized scale-down gives the same bytes on any number of threads.
  TestImage frame = RandomImage(1920, 1080, 3);
  LayerWorld source = frame.world();
  TestImage serial(64, 36);
  LayerWorld serialWorld = serial.world();
  ASSERT_EQ(ScaleWorld(&source, &serialWorld, nullptr, nullptr, nullptr), kErrNone);
  for (int threads : {1, 3, 7}) {
    tbb::task_arena arena(threads);
    TestImage parallel(64, 36);
    LayerWorld parallelWorld = parallel.world();
    ASSERT_EQ(ScaleWorld(&source, &parallelWorld, nullptr, nullptr, &arena), kErrNone);
    // Both targets were made without padding, so their whole buffers can be compared at once.
    EXPECT_EQ(std::memcmp(parallel.pixels.data(), serial.pixels.data(),
                          serial.pixels.size() * sizeof(Pixel8)),
              0)
        << threads << " threads";
  }
}

TEST(ScaleWorld, HonoursRectanglesAndRefusesBadOnes) {
  TestImage source = RandomImage(8, 8, 1);
  TestImage target(8, 8);
  LayerWorld from = source.world(), to = target.world();
  const HostRect quarter{4, 4, 8, 8}, corner{0, 0, 4, 4};
  // Both rectangles are 4x4, so the scale is one to one and the result is a plain copy of the
  // lower right quarter into the upper left. The rest of the target must keep its zeros.
  ASSERT_EQ(ScaleWorld(&from, &to, &quarter, &corner, nullptr), kErrNone);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      const Pixel8 expected = x < 4 && y < 4 ? source.at(x + 4, y + 4) : Pixel8{0, 0, 0, 0};
      ASSERT_TRUE(target.at(x, y) == expected) << x << "," << y;
    }
  // These fail in different ways: a right edge of 9 in a world 8 wide, a left edge equal to the
  // right edge, and a left edge below 0.
  const HostRect outside{0, 0, 9, 8}, empty{2, 2, 2, 5}, negative{-1, 0, 3, 3};
  for (const HostRect* bad : {&outside, &empty, &negative})
    EXPECT_EQ(ScaleWorld(&from, &to, bad, nullptr, nullptr), kErrHostBadParameter);
  EXPECT_EQ(ScaleWorld(nullptr, &to, nullptr, nullptr, nullptr), kErrHostBadParameter);
  LayerWorld noData{8, 8, 8, 0, nullptr, nullptr};
  EXPECT_EQ(ScaleWorld(&from, &noData, nullptr, nullptr, nullptr), kErrHostBadParameter);
}

// ---- The pixel iteration -----------------------------------------------------

// Counts the calls of every pixel and checks the coordinates and pointers
// the iteration hands over; fails where the test says.
struct Probe {
  TestImage* source;
  TestImage* target;
  // One counter for each target pixel, indexed by width without padding. They are atomic because
  // the callback may run on several threads, and since atomics cannot be moved, the vector gets
  // its full size in the constructor.
  std::vector<std::atomic<int>> calls;
  // The callback reads this map from several threads without a lock, so a test must fill it before
  // the iteration starts. The key puts y first, which sorts the entries in raster order and makes
  // the first entry the earliest failure.
  std::map<std::pair<int32_t, int32_t>, int32_t> failures;  // (y, x) -> status
  CallContext* expectedContext = nullptr;
  std::atomic<int> wrongPixels{0};
  // When set, every other pixel waits until the first failing pixel has run,
  // so that a test sees the failure before any other band gets far.
  bool holdUntilFailure = false;
  std::atomic<bool> failureRan{false};

  Probe(TestImage* s, TestImage* t) : source(s), target(t), calls(size_t(t->width) * t->height) {}

  // Static, so that it can be passed as a plain function pointer; the probe itself arrives through
  // refcon.
  static int32_t Pixel(void* refcon, int32_t x, int32_t y, Pixel8* in, Pixel8* out) {
    auto* probe = static_cast<Probe*>(refcon);
    probe->calls[size_t(y) * probe->target->width + x].fetch_add(1, std::memory_order_relaxed);
    // Comparing addresses, not contents, catches a wrong stride or swapped worlds even where two
    // pixels hold equal values. Mismatches are only counted here and judged by the test after the
    // iteration has returned.
    if (in != &probe->source->at(x, y) || out != &probe->target->at(x, y) ||
        CurrentCall() != probe->expectedContext)
      probe->wrongPixels.fetch_add(1, std::memory_order_relaxed);
    out->red = uint8_t(x * 7 + y * 13);
    out->alpha = in->alpha;
    const auto found = probe->failures.find({y, x});
    if (found == probe->failures.end()) {
      while (probe->holdUntilFailure && !probe->failureRan.load()) std::this_thread::yield();
      return 0;
    }
    // Releases the pixels waiting in the loop above. It has to come before the return, since
    // nothing else ends their wait.
    probe->failureRan.store(true);
    return found->second;
  }
  int count(int32_t x, int32_t y) const { return calls[size_t(y) * target->width + x].load(); }
};

class IteratePixels : public testing::TestWithParam<int> {
 protected:
  // 0 runs the iteration on the caller; otherwise an arena of that many.
  tbb::task_arena* arena() {
    if (GetParam() == 0) return nullptr;
    if (!arena_) arena_ = std::make_unique<tbb::task_arena>(GetParam());
    return arena_.get();
  }
  std::unique_ptr<tbb::task_arena> arena_;
};

TEST_P(IteratePixels, CallsEveryPixelOnceWithItsOwnPixels) {
  // The source rows are 100 pixels long and the target rows 98, for the same width of 97.
  TestImage source = RandomImage(97, 131, 2, 3);  // padded rows: strides differ
  TestImage target(97, 131, 1);
  Probe probe(&source, &target);
  auto* context = reinterpret_cast<CallContext*>(&probe);  // only compared, never used
  probe.expectedContext = context;
  LayerWorld from = source.world(), to = target.world();
  ASSERT_EQ(IteratePixels8(arena(), &from, nullptr, &probe, Probe::Pixel, &to, context), 0);
  EXPECT_EQ(probe.wrongPixels.load(), 0);
  for (int y = 0; y < target.height; ++y)
    for (int x = 0; x < target.width; ++x) ASSERT_EQ(probe.count(x, y), 1) << x << "," << y;
  EXPECT_EQ(CurrentCall(), nullptr) << "the caller's current call must be restored";
}

TEST_P(IteratePixels, CoversOnlyTheArea) {
  TestImage source = RandomImage(40, 30, 4);
  TestImage target(40, 30);
  Probe probe(&source, &target);
  LayerWorld from = source.world(), to = target.world();
  // The order is left, top, right, bottom, with right and bottom excluded: columns 5 to 32 and
  // rows 7 to 28.
  const HostRect area{5, 7, 33, 29};
  ASSERT_EQ(IteratePixels8(arena(), &from, &area, &probe, Probe::Pixel, &to, nullptr), 0);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) {
      const bool inside = x >= 5 && x < 33 && y >= 7 && y < 29;
      ASSERT_EQ(probe.count(x, y), inside ? 1 : 0) << x << "," << y;
    }
}

TEST_P(IteratePixels, ReturnsTheFailureLowestInRasterOrder) {
  struct Case {
    std::map<std::pair<int32_t, int32_t>, int32_t> failures;
    int32_t expected;
  };
  // In the first case two failures share row 40, and x = 5 wins over x = 60, so 7 is expected
  // although 8 is listed first. The others put failures on the very first and very last pixel, and
  // show that a negative status counts as a failure too.
  const Case cases[] = {
      {{{{40, 60}, 8}, {{40, 5}, 7}, {{90, 3}, 9}, {{200, 0}, 11}}, 7},
      {{{{255, 63}, -1}}, -1},
      {{{{0, 0}, 3}, {{255, 63}, 4}}, 3},
      {{{{17, 1}, INT_MIN}, {{17, 2}, 5}}, INT_MIN},
  };
  for (const Case& c : cases) {
    // The order in which threads reach the failures changes from run to run, so each case is tried
    // several times; the result has to be the same each time.
    for (int repeat = 0; repeat < 5; ++repeat) {
      TestImage source = RandomImage(64, 256, 6);
      TestImage target(64, 256);
      Probe probe(&source, &target);
      probe.failures = c.failures;
      LayerWorld from = source.world(), to = target.world();
      ASSERT_EQ(IteratePixels8(arena(), &from, nullptr, &probe, Probe::Pixel, &to, nullptr),
                c.expected);
      // Everything before the first failure ran exactly once; it did too.
      const auto [failY, failX] = c.failures.begin()->first;
      // Full rows above the failure, then the failing row up to and including failX. In the first
      // case that is 40 * 64 + 6 = 2566 pixels.
      for (int y = 0; y <= failY; ++y)
        for (int x = 0; x < 64 && (y < failY || x <= failX); ++x)
          ASSERT_EQ(probe.count(x, y), 1) << x << "," << y;
      // Pixels after the failure may or may not have run, depending on timing, but none may run
      // twice.
      for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_LE(probe.count(x, y), 1);
    }
  }
}

TEST_P(IteratePixels, StopsStartingBandsBelowAFailure) {
  // A failure in the first pixel of a tall image: the bands below it that
  // had not started by then never start, and those running stop at their
  // next row. (Some thread always holds the first band, so the hold ends.)
  TestImage source(32, 8192), target(32, 8192);
  Probe probe(&source, &target);
  probe.failures = {{{0, 0}, 12}};
  probe.holdUntilFailure = true;
  LayerWorld from = source.world(), to = target.world();
  ASSERT_EQ(IteratePixels8(arena(), &from, nullptr, &probe, Probe::Pixel, &to, nullptr), 12);
  int64_t called = 0;
  for (const auto& count : probe.calls) called += count.load();
  // On the caller, pixels run in raster order and the first one fails, so nothing else is called.
  // With an arena the count depends on timing, hence a loose bound: 32 * 8192 / 4 = 65536 of
  // 262144 pixels.
  if (GetParam() == 0)
    EXPECT_EQ(called, 1);
  else
    EXPECT_LT(called, int64_t(32) * 8192 / 4);
}

TEST_P(IteratePixels, RefusesWhatItCannotIterate) {
  TestImage small(10, 10), large(20, 20);
  LayerWorld smallWorld = small.world(), largeWorld = large.world();
  Probe probe(&small, &large);
  const HostRect outside{0, 0, 21, 5};
  EXPECT_EQ(
      IteratePixels8(arena(), &smallWorld, nullptr, &probe, Probe::Pixel, &largeWorld, nullptr),
      kErrHostBadParameter);  // no input pixel for most of the output
  EXPECT_EQ(
      IteratePixels8(arena(), &largeWorld, &outside, &probe, Probe::Pixel, &largeWorld, nullptr),
      kErrHostBadParameter);
  EXPECT_EQ(IteratePixels8(arena(), &largeWorld, nullptr, &probe, nullptr, &largeWorld, nullptr),
            kErrHostBadParameter);
  EXPECT_EQ(IteratePixels8(arena(), nullptr, nullptr, &probe, Probe::Pixel, &largeWorld, nullptr),
            kErrHostBadParameter);
  // Checking must come before any work: a refused call may not have run the callback even once.
  int64_t called = 0;
  for (const auto& count : probe.calls) called += count.load();
  EXPECT_EQ(called, 0);
}

// Bands shrink towards the end of the range; every index still belongs to
// exactly one band of at most grain indices, whatever the thread count and
// the index type.
template <class Index>
void ExpectBandsCover(Index begin, Index end, Index grain, int threads) {
  tbb::task_arena arena(threads);
  // Comparing before subtracting gives 0 for an empty or reversed range. With an unsigned index, 3
  // - 5 would otherwise wrap to a huge count.
  const std::size_t count = end > begin ? static_cast<std::size_t>(end - begin) : 0;
  std::vector<std::atomic<int>> seen(count);
  std::atomic<int> badBands{0};
  parallel::ForEachBand<Index>(
      begin, end, grain,
      [&](Index first, Index last) {
        // A bad band is counted, not asserted on, because a fatal gtest assertion inside the
        // callback would return from the callback alone and let the test go on.
        if (!(begin <= first && first < last && last <= end && last - first <= grain))
          badBands.fetch_add(1);
        // The extra test against end keeps a band that runs too far from writing past the vector,
        // so the fault is reported by badBands instead.
        for (Index i = first; i < last && i < end; ++i) seen[std::size_t(i - begin)].fetch_add(1);
      },
      &arena);
  EXPECT_EQ(badBands.load(), 0);
  for (std::size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "index " << i;
}

TEST(ForEachBand, EveryIndexInOneBandOfAtMostGrain) {
  struct Case {
    int64_t begin, end, grain;
    int threads;
  };
  // Among these are a range of one index, an empty and a reversed one that must produce no band, a
  // range starting below 0, and a grain of 1000 for only 3 indices.
  const Case cases[] = {
      {0, 1080, 5, 13}, {0, 1080, 5, 1}, {7, 8, 64, 4},       {0, 0, 4, 4},     {5, 3, 4, 4},
      {0, 1000, 1, 7},  {-50, 50, 9, 3}, {0, 100000, 64, 15}, {0, 3, 1000, 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.begin << ".." << c.end << " grain " << c.grain << ", "
                                    << c.threads << " threads");
    ExpectBandsCover<int32_t>(int32_t(c.begin), int32_t(c.end), int32_t(c.grain), c.threads);
    ExpectBandsCover<int64_t>(c.begin, c.end, c.grain, c.threads);
    // A negative begin has no meaning as an unsigned index, so the case from -50 to 50 runs only
    // with the signed types.
    if (c.begin >= 0)
      ExpectBandsCover<std::size_t>(std::size_t(c.begin), std::size_t(c.end), std::size_t(c.grain),
                                    c.threads);
  }
}

// A thread that stalls in its first band (descheduled, say) must not keep
// the rest of its share from the other threads: the stalled band waits for
// every other index, which only stealing lets happen.
TEST(ForEachBand, OthersTakeTheShareOfAStalledThread) {
  // With a single thread nobody else could take the remaining indices, and the stalled band would
  // wait out its whole time limit.
  if (tbb::info::default_concurrency() < 2) GTEST_SKIP() << "needs two threads";
  constexpr int32_t kEnd = 1000;
  tbb::task_arena arena(4);
  std::vector<std::atomic<int>> seen(kEnd);
  std::atomic<int32_t> done{0};
  std::atomic<bool> gaveUp{false};
  parallel::ForEachBand<int32_t>(
      0, kEnd, 5,
      [&](int32_t first, int32_t last) {
        if (first == 0) {
          // The limit turns an endless wait into a test failure. After giving up, the band still
          // marks its own indices, so the final loop stays meaningful.
          const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          // The band's own indices are not in done yet, so it waits for all the others: if it
          // covers 0 to 5, that is 995.
          while (done.load() != kEnd - last) {
            if (std::chrono::steady_clock::now() > limit) {
              gaveUp = true;
              break;
            }
            std::this_thread::yield();
          }
        }
        for (int32_t i = first; i < last; ++i) seen[std::size_t(i)].fetch_add(1);
        done.fetch_add(last - first);
      },
      &arena);
  EXPECT_FALSE(gaveUp.load()) << "the other threads left the stalled thread's share to it";
  for (int32_t i = 0; i < kEnd; ++i) ASSERT_EQ(seen[std::size_t(i)].load(), 1) << "index " << i;
}

// Ranges too long for one set of lanes are cut into pieces; the bands still
// tile the range exactly.
TEST(ForEachBand, RangesBeyondThirtyTwoBitsTileExactly) {
  // The end is 5368709120, beyond the 4294967296 values of 32 bits. With a grain of 67108864 at
  // least 80 bands are needed, few enough to record each one under a mutex.
  constexpr int64_t kBegin = 3, kEnd = int64_t{5} << 30, kGrain = int64_t{1} << 26;
  tbb::task_arena arena(4);
  std::mutex mutex;
  std::vector<std::pair<int64_t, int64_t>> bands;
  parallel::ForEachBand<int64_t>(
      kBegin, kEnd, kGrain,
      [&](int64_t first, int64_t last) {
        std::lock_guard lock(mutex);
        bands.emplace_back(first, last);
      },
      &arena);
  // Threads record their bands in no fixed order. Once sorted by start, each band must begin where
  // the one before it ended, which rules out gaps and overlaps in a single pass.
  std::sort(bands.begin(), bands.end());
  int64_t next = kBegin;
  for (const auto& [first, last] : bands) {
    ASSERT_EQ(first, next);
    ASSERT_LT(first, last);
    ASSERT_LE(last - first, kGrain);
    next = last;
  }
  // Catches bands missing at the end of the range, which the loop cannot notice, including the
  // case of no bands at all.
  EXPECT_EQ(next, kEnd);
}

TEST(ForEachBand, RethrowsABandsException) {
  tbb::task_arena arena(4);
  EXPECT_THROW(parallel::ForEachBand<int32_t>(
                   0, 1000, 3,
                   [](int32_t first, int32_t last) {
                     // Exactly one band contains index 500, wherever the band limits fall, so one
                     // exception is thrown and it has to reach the thread that called ForEachBand.
                     if (first <= 500 && 500 < last) throw std::runtime_error("band");
                   },
                   &arena),
               std::runtime_error);
}

// 0 passes no arena at all, while 1 uses an arena with a single thread, so the two go through
// different paths of the fixture.
INSTANTIATE_TEST_SUITE_P(Threads, IteratePixels, testing::Values(0, 1, 2, 7),
                         [](const testing::TestParamInfo<int>& info) {
                           // gtest requires test name suffixes that are unique and made of
                           // letters, digits or underscores; these become OnCaller, 1Threads,
                           // 2Threads and 7Threads.
                           return info.param == 0 ? std::string("OnCaller")
                                                  : std::to_string(info.param) + "Threads";
                         });

}  // namespace
}  // namespace mosset::host::detail
