// The operations inside a program that links GEGL: properties from the
// module's registry, rectangles of any size and place giving the same bytes
// as one request, and values that are refused.
#include <gegl-plugin.h>
#include <gegl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/allocations/frames_support.h"
#include "tests/gegl/gegl_support.h"

namespace mosset::gegl::testing {
namespace {

struct NodeDeleter {
  void operator()(GeglNode* node) const { g_object_unref(node); }
};
using Graph = std::unique_ptr<GeglNode, NodeDeleter>;

// A fresh graph (no cache shared with earlier requests) holding one node.
struct OneNode {
  Graph graph{gegl_node_new()};
  GeglNode* node;
  explicit OneNode(const char* operation)
      : node(gegl_node_new_child(graph.get(), "operation", operation, nullptr)) {}
};

// Pixels of the rectangle as the host's pixels (R'G'B'A u8 reordered).
host::Image Blit(GeglNode* node, const GeglRectangle& rect) {
  std::vector<uint8_t> rgba(static_cast<size_t>(rect.width) * rect.height * 4);
  gegl_node_blit(node, 1.0, &rect, babl_format("R'G'B'A u8"), rgba.data(), GEGL_AUTO_ROWSTRIDE,
                 GEGL_BLIT_DEFAULT);
  host::Image image(rect.width, rect.height);
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    image.pixels[i] = Pixel8{rgba[4 * i + 3], rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2]};
  }
  return image;
}

void SetSettings(GeglNode* node) {
  gegl_node_set(node, "pattern", 9 /* Plates HQ */, "size", 23.9, "offset-x", -11.5, "offset-y",
                70.125, "tiling", TRUE, "cells-horizontal", 5, "cells-vertical", 3, nullptr);
}

const GParamSpec* Property(const char* operation, const char* name) {
  return gegl_operation_find_property(operation, name);
}

TEST(GeglLibrary, PropertiesCarryTheRegisteredRangesAndDefaults) {
  const auto* size = GEGL_PARAM_SPEC_DOUBLE(Property("mosset:pattern", "size"));
  ASSERT_NE(size, nullptr);
  const auto* plain = G_PARAM_SPEC_DOUBLE(size);
  EXPECT_EQ(plain->minimum, 2.0);
  EXPECT_EQ(plain->maximum, 2000.0);
  EXPECT_EQ(plain->default_value, 60.0);
  EXPECT_EQ(size->ui_minimum, 10.0);
  EXPECT_EQ(size->ui_maximum, 500.0);

  const auto* cells = G_PARAM_SPEC_INT(Property("mosset:filter", "cells-horizontal"));
  EXPECT_EQ(cells->minimum, 1);
  EXPECT_EQ(cells->maximum, 1000);
  EXPECT_EQ(cells->default_value, 4);

  const GParamSpec* offsetX = Property("mosset:pattern", "offset-x");
  ASSERT_NE(offsetX, nullptr);
  EXPECT_STREQ(gegl_param_spec_get_property_key(const_cast<GParamSpec*>(offsetX), "axis"), "x");
  EXPECT_EQ(G_PARAM_SPEC_DOUBLE(offsetX)->default_value, 50.0);
  EXPECT_STREQ(gegl_param_spec_get_property_key(
                   const_cast<GParamSpec*>(Property("mosset:pattern", "evolution")), "unit"),
               "degree");

  // Choices by their registered names, then their menu numbers as aliases;
  // the separator is no choice.
  const GParamSpec* pattern = Property("mosset:filter", "pattern");
  GEnumClass* kinds = G_ENUM_CLASS(g_type_class_ref(G_PARAM_SPEC_VALUE_TYPE(pattern)));
  EXPECT_EQ(kinds->n_values, 24u);
  EXPECT_EQ(g_enum_get_value_by_nick(kinds, "8")->value, 8);
  EXPECT_EQ(g_enum_get_value_by_nick(kinds, "6"), nullptr);
  EXPECT_STREQ(g_enum_get_value(kinds, 8)->value_nick, "crystals-hq");
  EXPECT_STREQ(g_enum_get_value(kinds, 8)->value_name, "Crystals HQ");
  EXPECT_EQ(g_enum_get_value(kinds, 6), nullptr);
  g_type_class_unref(kinds);
}

TEST(GeglLibrary, AnyRectanglesGiveTheBytesOfOneRequest) {
  const GeglRectangle whole = {-37, -21, 190, 131};
  OneNode reference("mosset:pattern");
  SetSettings(reference.node);
  const host::Image expected = Blit(reference.node, whole);

  const std::pair<int, int> kPieces[] = {{1, 131}, {190, 1}, {17, 13}, {64, 64}, {100, 7}};
  for (const auto& [pw, ph] : kPieces) {
    SCOPED_TRACE(std::to_string(pw) + "x" + std::to_string(ph) + " pieces");
    host::Image assembled(whole.width, whole.height);
    for (int y = 0; y < whole.height; y += ph) {
      for (int x = 0; x < whole.width; x += pw) {
        OneNode fresh("mosset:pattern");
        SetSettings(fresh.node);
        const GeglRectangle piece = {whole.x + x, whole.y + y, std::min(pw, whole.width - x),
                                     std::min(ph, whole.height - y)};
        const host::Image part = Blit(fresh.node, piece);
        for (int j = 0; j < piece.height; ++j)
          for (int i = 0; i < piece.width; ++i) assembled.at(x + i, y + j) = part.at(i, j);
      }
    }
    EXPECT_EQ(FirstDifference(assembled, expected), "");
  }
}

// Far to the right of Offset the moved Offset leaves 16.16: the region is
// drawn from an earlier window and still equals the layer's pixels.
TEST(GeglLibrary, RegionsFarFromOffsetEqualMossetRender) {
  ScratchFolder folder;
  // Offset x -5000: origins beyond 27768 cannot carry the moved Offset.
  const Settings settings = {{"pattern", "crystals"}, {"size", "7.3"}, {"offset", "-5000.5,3"}};
  const host::Image reference = RenderReference(folder, settings, 29400, 6);
  OneNode plane("mosset:pattern");
  gegl_node_set(plane.node, "pattern", 2, "size", 7.3, "offset-x", -5000.5, "offset-y", 3.0,
                nullptr);
  const GeglRectangle far = {29000, 1, 350, 5};
  EXPECT_EQ(FirstDifference(Blit(plane.node, far), Crop(reference, far.x, far.y, 350, 5)), "");
}

struct CapturedWarnings {
  std::string text;
  static void Handler(const gchar*, GLogLevelFlags, const gchar* message, gpointer self) {
    static_cast<CapturedWarnings*>(self)->text += std::string(message) + "\n";
  }
};

TEST(GeglLibrary, RefusedValuesLeaveTheNodeAsItWas) {
  CapturedWarnings warnings;
  const guint gobject =
      g_log_set_handler("GLib-GObject", G_LOG_LEVEL_WARNING, CapturedWarnings::Handler, &warnings);
  const guint ours =
      g_log_set_handler("mosset", G_LOG_LEVEL_WARNING, CapturedWarnings::Handler, &warnings);
  OneNode pattern("mosset:pattern");
  gegl_node_set(pattern.node, "size", 1.0, "seed", 100001, "pattern", 5 /* Crystallize */, nullptr);
  gdouble size = 0;
  gint seed = -1, kind = 0;
  gegl_node_get(pattern.node, "size", &size, "seed", &seed, "pattern", &kind, nullptr);
  EXPECT_EQ(size, 60.0);
  EXPECT_EQ(seed, 0);
  EXPECT_EQ(kind, 1);
  EXPECT_NE(warnings.text.find("'size'"), std::string::npos) << warnings.text;
  EXPECT_NE(warnings.text.find("'seed'"), std::string::npos) << warnings.text;
  EXPECT_NE(warnings.text.find("Crystallize and Crystallize HQ"), std::string::npos)
      << warnings.text;

  // The filter takes the mosaic kinds.
  OneNode filter("mosset:filter");
  gegl_node_set(filter.node, "pattern", 5, nullptr);
  gegl_node_get(filter.node, "pattern", &kind, nullptr);
  EXPECT_EQ(kind, 5);
  g_log_remove_handler("GLib-GObject", gobject);
  g_log_remove_handler("mosset", ours);
}

// Run with the allocation counter preloaded (ctest's gegl.allocations),
// watching the operations' library: once a few 1366 x 768 frames have been
// processed, the next frames (the evolution moving, so that each frame
// renders anew) allocate nothing in it. On one GEGL thread, since GEGL
// splits a request among several by their timing, and a scratch then grows
// when it first meets a larger share than any before.
TEST(GeglLibrary, TilesAllocateNothingOnceWarm) {
  const auto counter = mosset::testing::AllocationCounter::Find();
  if (!counter) GTEST_SKIP() << "runs with the allocation counter preloaded";
  gint threads = 0;
  g_object_get(gegl_config(), "threads", &threads, nullptr);
  g_object_set(gegl_config(), "threads", 1, nullptr);
  const GeglRectangle frame = {0, 0, 1366, 768};
  std::vector<uint8_t> rgba(static_cast<size_t>(frame.width) * frame.height * 4);
  for (const char* operation : {"mosset:pattern", "mosset:filter"}) {
    SCOPED_TRACE(operation);
    Graph graph{gegl_node_new()};
    GeglNode* node = gegl_node_new_child(graph.get(), "operation", operation, nullptr);
    if (std::strcmp(operation, "mosset:filter") == 0) {
      GeglNode* board = gegl_node_new_child(graph.get(), "operation", "gegl:checkerboard", "x", 37,
                                            "y", 21, nullptr);
      GeglNode* crop = gegl_node_new_child(graph.get(), "operation", "gegl:crop", "width", 1366.0,
                                           "height", 768.0, nullptr);
      gegl_node_link_many(board, crop, node, nullptr);
    }
    const auto render = [&](int n) {
      gegl_node_set(node, "evolution", 10.0 * n, nullptr);
      gegl_node_blit(node, 1.0, &frame, babl_format("R'G'B'A u8"), rgba.data(), GEGL_AUTO_ROWSTRIDE,
                     GEGL_BLIT_DEFAULT);
    };
    for (int n = 0; n < 8; ++n) render(n);
    counter->begin();
    for (int n = 8; n < 12; ++n) render(n);
    const MossetAllocCounts counts = counter->end();
    EXPECT_EQ(counts.watched, 0u) << counts.module << " allocations by the module, " << counts.total
                                  << " in all";
  }
  g_object_set(gegl_config(), "threads", threads, nullptr);
}

}  // namespace
}  // namespace mosset::gegl::testing

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  setenv("GEGL_PATH", MOSSET_GEGL_PATH, 1);
  gegl_init(&argc, &argv);
  const int status = RUN_ALL_TESTS();
  gegl_exit();
  return status;
}
