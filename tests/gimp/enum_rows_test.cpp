// The plug-in's menus of the operations' enum properties, built as its
// dialog builds them (GIMP's own enum store over the real operation's enum
// type), list every value once, under its name, in the module's order.
#include "frontends/gimp/enum_rows.h"

#include <gegl.h>
#include <gtest/gtest.h>
#include <libgimpwidgets/gimpwidgets.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace mosset::gimp::testing {
namespace {

struct Row {
  gint value;
  std::string label;
};

std::vector<Row> RowsOf(GtkListStore* store) {
  std::vector<Row> rows;
  GtkTreeModel* model = GTK_TREE_MODEL(store);
  GtkTreeIter iter;
  for (gboolean more = gtk_tree_model_get_iter_first(model, &iter); more;
       more = gtk_tree_model_iter_next(model, &iter)) {
    gint value = 0;
    gchar* label = nullptr;
    gtk_tree_model_get(model, &iter, GIMP_INT_STORE_VALUE, &value, GIMP_INT_STORE_LABEL, &label,
                       -1);
    rows.push_back({value, label != nullptr ? label : ""});
    g_free(label);
  }
  return rows;
}

class EnumRowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("GEGL_PATH", MOSSET_GEGL_PATH, 1);
    gegl_init(nullptr, nullptr);
  }
  static void TearDownTestSuite() { gegl_exit(); }
};

TEST_F(EnumRowsTest, EveryPatternIsListedOnceUnderItsName) {
  GParamSpec* pspec = gegl_operation_find_property("mosset:pattern", "pattern");
  ASSERT_NE(pspec, nullptr) << "no mosset:pattern on GEGL_PATH";
  GtkListStore* store = gimp_enum_store_new(pspec->value_type);
  const std::vector<Row> before = RowsOf(store);
  DropRepeatedValues(store);
  const std::vector<Row> rows = RowsOf(store);
  g_object_unref(store);

  // GIMP's store repeats the kinds (the number aliases); ours lists the
  // twelve kinds once each, by name.
  EXPECT_GT(before.size(), rows.size());
  ASSERT_EQ(rows.size(), 12u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_FALSE(rows[i].label.empty() || g_ascii_isdigit(rows[i].label[0])) << rows[i].label;
    for (std::size_t j = 0; j < i; ++j) {
      EXPECT_NE(rows[i].value, rows[j].value);
      EXPECT_NE(rows[i].label, rows[j].label);
    }
  }
}

TEST_F(EnumRowsTest, EveryChoiceOfEveryEnumPropertyIsListedOnce) {
  for (const char* operation : {"mosset:pattern", "mosset:filter"}) {
    guint count = 0;
    GParamSpec** specs = gegl_operation_list_properties(operation, &count);
    ASSERT_GT(count, 0u) << operation;
    for (guint i = 0; i < count; ++i) {
      if (!G_IS_PARAM_SPEC_ENUM(specs[i])) continue;
      GEnumClass* values = G_PARAM_SPEC_ENUM(specs[i])->enum_class;
      GtkListStore* store = gimp_enum_store_new(specs[i]->value_type);
      DropRepeatedValues(store);
      const std::vector<Row> rows = RowsOf(store);
      g_object_unref(store);
      for (const Row& row : rows) {
        // Each row is the value's first (named) entry, never a number.
        const GEnumValue* named = g_enum_get_value(values, row.value);
        ASSERT_NE(named, nullptr);
        EXPECT_EQ(row.label, named->value_name) << operation << " " << specs[i]->name;
      }
      std::vector<gint> distinct;
      for (guint k = 0; k < values->n_values; ++k) {
        bool known = false;
        for (gint v : distinct) known = known || v == values->values[k].value;
        if (!known) distinct.push_back(values->values[k].value);
      }
      EXPECT_EQ(rows.size(), distinct.size()) << operation << " " << specs[i]->name;
    }
    g_free(specs);
  }
}

}  // namespace
}  // namespace mosset::gimp::testing
