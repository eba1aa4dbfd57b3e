/*
 * Drives the built module through its two entry points and checks registration, global set-up,
 * global set-down and the about text. Each test builds its own recording host, runs a command and
 * compares the calls the module made and the output fields it left. Set-up loads the string table
 * and stores its handle in a global block; set-down and the about command depend on that block, so
 * their tests run set-up first and then clear the recorded calls.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "recording_host.h"

namespace {

using mosset::testing::RecordingHost;

// The starting values differ from what a correct registration passes, reserved being -1 rather
// than 0, so a value never handed over is noticed.
struct RegistrationCall {
  int count = 0;
  void* context = nullptr;
  std::string nameKey, matchName, categoryKey, entryPoint;
  int32_t kind = 0, opaque1 = 0, opaque2 = 0, reserved = -1;
  int32_t result = 0;
};

// Stands in for the host's registration callback. The context pointer carries the RegistrationCall
// to fill, and the returned result lets a test choose success or failure.
int32_t RecordRegistration(void* context, const char* nameKey, const char* matchName,
                           const char* categoryKey, const char* entryPoint, int32_t kind,
                           int32_t opaque1, int32_t opaque2, int32_t reserved) {
  auto* call = static_cast<RegistrationCall*>(context);
  call->count++;
  call->context = context;
  call->nameKey = nameKey;
  call->matchName = matchName;
  call->categoryKey = categoryKey;
  call->entryPoint = entryPoint;
  call->kind = kind;
  call->opaque1 = opaque1;
  call->opaque2 = opaque2;
  call->reserved = reserved;
  return call->result;
}

TEST(Registration, OneEntryWithItsNineValues) {
  RecordingHost host;
  RegistrationCall call;
  EXPECT_EQ(host.pluginDataEntry(&call, RecordRegistration), 0);
  EXPECT_EQ(call.count, 1);
  EXPECT_EQ(call.context, &call);
  EXPECT_EQ(call.nameKey, "$$$/KV/Effect/Name/Mosset=Mosset");
  EXPECT_EQ(call.matchName, "ORMA Mosset");
  EXPECT_EQ(call.categoryKey, "$$$/Tavinel/FiltersAndEffects/Category/Generate=Generate");
  EXPECT_EQ(call.entryPoint, "FilterMain");
  EXPECT_EQ(call.kind, 0x65464B54);
  EXPECT_EQ(call.opaque1, 13);
  EXPECT_EQ(call.opaque2, 27);
  EXPECT_EQ(call.reserved, 0);
  EXPECT_TRUE(host.calls.empty());  // registration needs no host service

  // A fresh record with a nonzero result shows that the entry point hands the callback's error
  // back to its caller.
  call = RegistrationCall{};
  call.result = 5;
  EXPECT_EQ(host.pluginDataEntry(&call, RecordRegistration), 5);
}

TEST(Dispatch, CommandsWithoutHandlersDoNothing) {
  RecordingHost host;
  // A recognisable pattern, so that a command which cleared or overwrote the flags would fail the
  // comparison below.
  host.out.outFlags = 0x5A5A;
  // Global set-up has not run here, so these commands must also manage without global data.
  for (int32_t command : {2, 5, 6, 7, 8, 9, 10, 12, 15, 16, 100, -1, INT32_MIN, INT32_MAX}) {
    const HostInData inBefore = host.in;
    const HostOutData outBefore = host.out;
    EXPECT_EQ(host.Run(command), 0) << command;
    EXPECT_EQ(std::memcmp(&inBefore, &host.in, sizeof inBefore), 0) << command;
    EXPECT_EQ(std::memcmp(&outBefore, &host.out, sizeof outBefore), 0) << command;
  }
  EXPECT_TRUE(host.calls.empty());
}

TEST(GlobalSetup, LoadsTheStringTableAndDeclaresTheEffect) {
  RecordingHost host;
  // Bits set beforehand show that set-up ORs its own flags in: 0x1 | 0x400 is 0x401, and 0x2 |
  // 0x8000000 is 0x8000002.
  host.out.outFlags = 0x1;
  host.out.outFlags2 = 0x2;
  ASSERT_EQ(host.Run(kCmdGlobalSetup), 0);
  EXPECT_EQ(host.Sequence(), (std::vector<std::string>{"loadStrings", "newHandle"}));
  EXPECT_EQ(host.calls[0].args[0], 0x1042);
  // Eight bytes, room for the one pointer that the block holds.
  EXPECT_EQ(host.calls[1].args[0], 8);
  EXPECT_EQ(host.out.version, 0x88600);
  EXPECT_EQ(host.out.outFlags, 0x401);
  EXPECT_EQ(host.out.outFlags2, 0x8000002);
  ASSERT_NE(host.out.globalData, nullptr);
  EXPECT_EQ(host.in.globalData, host.out.globalData);
  // The block holds the handle the load service left in the slot.
  EXPECT_EQ(*static_cast<void**>(*host.out.globalData), &host.tableHandle);
}

TEST(GlobalSetup, TheStringTableLayout) {
  RecordingHost host;
  ASSERT_EQ(host.Run(kCmdGlobalSetup), 0);
  const StringTableDescriptor* d = host.loadedDescriptor;
  ASSERT_NE(d, nullptr);
  EXPECT_STREQ(d->name, "ORMA_Mosset");
  // The count includes the closing entry: 26 texts, at indexes 0 to 25, and the terminator at
  // index 26.
  EXPECT_EQ(d->entryCount, 27u);
  EXPECT_EQ(d->reserved, 0u);
  const uint8_t zeros[24] = {};
  for (int i = 0; i < 26; ++i) {
    char key[32];
    // The key is padded to four digits and includes the equals sign, so an entry out of order or
    // with a malformed key fails.
    std::snprintf(key, sizeof key, "$$$/KV/Mosset/LStr/%04d=", i);
    ASSERT_NE(d->entries[i].text, nullptr);
    EXPECT_EQ(std::strncmp(d->entries[i].text, key, std::strlen(key)), 0) << i;
    EXPECT_EQ(std::memcmp(d->entries[i].fill, zeros, 24), 0) << i;
  }
  EXPECT_EQ(d->entries[26].text, nullptr);
  // The terminator has a null text, and its fill is sixteen 0xFF bytes followed by eight zeros,
  // unlike the all-zero fill of the entries before it.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(d->entries[26].fill[i], 0xFF);
  for (int i = 16; i < 24; ++i) EXPECT_EQ(d->entries[26].fill[i], 0);
  // The default text after each key (the about text, entry 0, has its own test).
  const char* const defaults[26] = {nullptr,
                                    "Bubbles|Crystals|Plates|Static Plates|Crystallize|(-|Pillow|"
                                    "Crystals HQ|Plates HQ|Static Plates HQ|Crystallize HQ|Mixed "
                                    "Crystals|Tubular",
                                    "Clip|Soft Clamp|Wrap Back",
                                    "Invert",
                                    "Cycle Evolution",
                                    "Enable Tiling",
                                    "Mosset",
                                    " ",
                                    "Contextual Slider",
                                    "Overflow",
                                    "Disperse",
                                    "Size",
                                    "Offset",
                                    "Tiling Options",
                                    " ",
                                    "Cells Horizontal",
                                    "Cells Vertical",
                                    "Evolution",
                                    "Evolution Options",
                                    " ",
                                    "Cycle (in Revolutions)",
                                    "Random Seed",
                                    "Failed to acquire suite.",
                                    "Contrast",
                                    "Sharpness",
                                    "Failed to release suite."};
  for (int i = 1; i < 26; ++i) {
    // The literal serves only for its length; with four digits in each key the default text starts
    // at the same place in entries 1 to 25.
    EXPECT_STREQ(d->entries[i].text + std::strlen("$$$/KV/Mosset/LStr/0000="), defaults[i]) << i;
  }
}

// Both failures happen before anything is declared, so version, outFlags2 and globalData keep
// their zeros. A failed load returns the service's own code, 77, while a null handle is turned
// into error 4. The strings are released in both cases, even when loading them failed.
TEST(GlobalSetup, FailuresReleaseTheSlotAndReportWithoutDeclaring) {
  struct Case {
    const char* failing;
    int32_t expected;
    bool releasedTableHandle;  // false: the slot still held the descriptor
  };
  const Case cases[] = {{"loadStrings", 77, false}, {"newHandle", 4, true}};
  for (const Case& c : cases) {
    RecordingHost host;
    host.FailOn(c.failing, 1);
    EXPECT_EQ(host.Run(kCmdGlobalSetup), c.expected) << c.failing;
    ASSERT_EQ(host.Count("releaseStrings"), 1) << c.failing;
    // The message is written last, after the strings have been released.
    EXPECT_EQ(host.calls.back().service, "copyText");
    for (const auto& call : host.calls) {
      if (call.service == "releaseStrings") {
        EXPECT_EQ(call.args[0], c.releasedTableHandle);
      }
    }
    EXPECT_EQ(host.out.outFlags, 0x100);
    EXPECT_STREQ(host.out.message, "Mosset could not be initialized.");
    EXPECT_EQ(host.out.version, 0);
    EXPECT_EQ(host.out.outFlags2, 0);
    EXPECT_EQ(host.out.globalData, nullptr);
    EXPECT_EQ(host.liveHandles, 0);
  }
}

// The strings go first because the slot that names them lives inside the block. Both globalData
// pointers are cleared, which is what makes a second set-down harmless.
TEST(GlobalSetdown, ReleasesTheTableAndTheBlock) {
  RecordingHost host;
  ASSERT_EQ(host.Run(kCmdGlobalSetup), 0);
  host.calls.clear();
  EXPECT_EQ(host.Run(kCmdGlobalSetdown), 0);
  EXPECT_EQ(host.Sequence(), (std::vector<std::string>{"releaseStrings", "disposeHandle"}));
  EXPECT_EQ(host.calls[0].args[0], 1);  // the slot held the handle set-up stored
  EXPECT_EQ(host.in.globalData, nullptr);
  EXPECT_EQ(host.out.globalData, nullptr);
  EXPECT_EQ(host.liveHandles, 0);
  // A second set-down finds no global data and does nothing.
  host.calls.clear();
  EXPECT_EQ(host.Run(kCmdGlobalSetdown), 0);
  EXPECT_TRUE(host.calls.empty());
}

TEST(About, FormatsEntryZeroWithVersionOneOne) {
  RecordingHost host;
  ASSERT_EQ(host.Run(kCmdGlobalSetup), 0);
  host.calls.clear();
  EXPECT_EQ(host.Run(kCmdAbout), 0);
  ASSERT_EQ(host.Count("format"), 1);
  const auto& call = host.calls.back();
  EXPECT_EQ(call.service, "format");
  EXPECT_EQ(call.args, (std::vector<int64_t>{1, 1}));
  // The fake formatter records the unexpanded format, so the placeholders are still visible; rfind
  // with position 0 tests for a prefix.
  EXPECT_EQ(call.text.rfind("Mosset v%ld.%ld", 0), 0u) << call.text;
}

}  // namespace
