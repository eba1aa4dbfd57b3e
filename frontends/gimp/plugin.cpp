// The GIMP 2.10 plug-in mosset-gimp: two procedures, plug-in-mosset-pattern
// and plug-in-mosset-filter, that draw into a drawable (its selection, when
// there is one) through the GEGL operations mosset:pattern and
// mosset:filter. Their arguments after run-mode, image and drawable are the
// operation's properties in order, in the operation's own units (a pattern
// or overflow as its word, switches as 0 or 1), so nothing about the
// effect's parameters is written here: it all comes from the operation,
// which reads the module's registry.
#include <gegl-paramspecs.h>
#include <gegl.h>
#include <libgimp/gimp.h>
#include <libgimp/gimpui.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "enum_rows.h"
#include "mosset/options/param_options.h"
#include "mosset/options/user_names.h"

namespace {

// One row of the table that Query registers from and Run looks up. The name does double duty: it
// is the procedure's name in GIMP and the key under which SaveValues and LoadValues keep its last
// values, so each procedure has its own set.
struct Procedure {
  const char* name;
  const char* operation;
  const char* menuLabel;
  const char* blurb;
  const char* help;
};

constexpr Procedure kProcedures[] = {
    {"plug-in-mosset-pattern", "mosset:pattern", "Mosset _Pattern...",
     "Fill with a Mosset cellular pattern",
     "Draws one of Mosset's cellular patterns into the drawable, or into its selection. "
     "Pixel (x, y) of the drawable is pixel (x, y) of `mosset render` with the same values "
     "and the drawable's size. The mosaic kinds (Crystallize) need the drawable's own "
     "colours: use plug-in-mosset-filter for them."},
    {"plug-in-mosset-filter", "mosset:filter", "Mosset _Filter...",
     "Redraw the drawable with a Mosset pattern over its own pixels",
     "Runs Mosset over the drawable as its input layer, as `mosset render --input` does: the "
     "grey kinds keep each pixel's alpha, the Crystallize kinds make a mosaic of the "
     "drawable's colours. Only the selection changes, when there is one."},
};

// Property i is arguments[3 + i], so an operation with 10 properties takes 13 arguments.
constexpr int kFixedArguments = 3;  // run-mode, image, drawable

const Procedure* FindProcedure(const gchar* name) {
  for (const Procedure& procedure : kProcedures) {
    if (std::strcmp(procedure.name, name) == 0) return &procedure;
  }
  return nullptr;
}

// The operation's properties, in the order it installed them.
std::vector<GParamSpec*> Properties(const char* operation) {
  // An empty list means GEGL does not know the operation; Query and Run both test for that. The
  // order also fixes which argument and which saved number belong to which property.
  std::vector<GParamSpec*> specs;
  if (!gegl_has_operation(operation)) return specs;
  guint count = 0;
  GParamSpec** list = gegl_operation_list_properties(operation, &count);
  specs.assign(list, list + count);
  // Only the array is ours to free; the specs belong to the operation's class, so the copied
  // pointers stay usable.
  g_free(list);
  return specs;
}

bool IsEnum(GParamSpec* pspec) {
  return G_IS_PARAM_SPEC_ENUM(pspec);
}

// The names people read, from the shared table by the property's option
// name ("offset-x" is the x of --offset); else the operation's own nick.
struct Names {
  std::string label;
  std::string description;
};
Names NamesOf(GParamSpec* pspec) {
  std::string name = g_param_spec_get_name(pspec);
  std::string axis;
  // The whole name is tried first, so an option that itself ends in -x or -y keeps its own text.
  // Only then is the ending cut: "offset-x" has 8 characters, the lookup gets the first 6,
  // "offset", and the label ends in " X".
  const mosset::options::ParamOption* option = mosset::options::FindParamOption(name);
  if (option == nullptr && name.size() > 2 && (name.ends_with("-x") || name.ends_with("-y"))) {
    axis = name.ends_with("-x") ? " X" : " Y";
    option = mosset::options::FindParamOption(name.substr(0, name.size() - 2));
  }
  const mosset::options::UserText* text =
      option ? mosset::options::FindUserText(option->id) : nullptr;
  if (text == nullptr) {
    const gchar* blurb = g_param_spec_get_blurb(pspec);
    return {g_param_spec_get_nick(pspec), blurb ? blurb : ""};
  }
  return {std::string(text->name) + axis, std::string(text->description)};
}

// What the procedure's browser says of one argument.
std::string ArgumentText(GParamSpec* pspec) {
  const Names names = NamesOf(pspec);
  std::string text = names.label;
  if (!names.description.empty()) text += ": " + names.description;
  if (IsEnum(pspec)) {
    GEnumClass* values = G_PARAM_SPEC_ENUM(pspec)->enum_class;
    text += " (";
    for (guint i = 0; i < values->n_values; ++i) {
      if (i > 0) text += ", ";
      text += values->values[i].value_nick;
    }
    text += ")";
  } else if (G_IS_PARAM_SPEC_BOOLEAN(pspec)) {
    text += " (0 off, 1 on)";
  } else if (G_IS_PARAM_SPEC_DOUBLE(pspec)) {
    const auto* range = G_PARAM_SPEC_DOUBLE(pspec);
    text += " (" + std::to_string(range->minimum) + " to " + std::to_string(range->maximum) + ")";
  } else if (G_IS_PARAM_SPEC_INT(pspec)) {
    const auto* range = G_PARAM_SPEC_INT(pspec);
    text += " (" + std::to_string(range->minimum) + " to " + std::to_string(range->maximum) + ")";
  }
  return text;
}

// Enums travel as words, so scripts do not depend on their numbers; booleans and integers share
// INT32. SetFromArgument reads the matching member of the argument's data, so the two must change
// together.
GimpPDBArgType ArgumentType(GParamSpec* pspec) {
  if (IsEnum(pspec)) return GIMP_PDB_STRING;
  if (G_IS_PARAM_SPEC_DOUBLE(pspec)) return GIMP_PDB_FLOAT;
  return GIMP_PDB_INT32;
}

// Builds each argument list from the installed operation, so the procedure's signature follows the
// operation's properties. A missing operation costs only its own procedure; the loop goes on with
// the next.
void Query() {
  gegl_init(nullptr, nullptr);
  for (const Procedure& procedure : kProcedures) {
    const std::vector<GParamSpec*> specs = Properties(procedure.operation);
    if (specs.empty()) {
      g_printerr("mosset-gimp: the GEGL operation %s is not available; %s is not registered\n",
                 procedure.operation, procedure.name);
      continue;
    }
    std::vector<std::string> texts;
    // All texts are finished before any c_str() is taken below: a push_back that reallocates could
    // move the strings and leave earlier pointers dangling.
    for (GParamSpec* pspec : specs) texts.push_back(ArgumentText(pspec));
    std::vector<GimpParamDef> arguments = {
        {GIMP_PDB_INT32, const_cast<gchar*>("run-mode"),
         const_cast<gchar*>("The run mode { RUN-INTERACTIVE (0), RUN-NONINTERACTIVE (1), "
                            "RUN-WITH-LAST-VALS (2) }")},
        {GIMP_PDB_IMAGE, const_cast<gchar*>("image"), const_cast<gchar*>("Input image")},
        {GIMP_PDB_DRAWABLE, const_cast<gchar*>("drawable"),
         const_cast<gchar*>("Drawable to draw into")},
    };
    for (std::size_t i = 0; i < specs.size(); ++i) {
      arguments.push_back({ArgumentType(specs[i]),
                           const_cast<gchar*>(g_param_spec_get_name(specs[i])),
                           const_cast<gchar*>(texts[i].c_str())});
    }
    gimp_install_procedure(procedure.name, procedure.blurb, procedure.help, "The Mosset developers",
                           "The Mosset developers", "2026", procedure.menuLabel, "RGB*, GRAY*",
                           GIMP_PLUGIN, static_cast<gint>(arguments.size()), 0, arguments.data(),
                           nullptr);
    gimp_plugin_menu_register(procedure.name, "<Image>/Filters/Render/Pattern");
  }
}

// ---- Values -----------------------------------------------------------------

// Sets property `pspec` of the operation from a PDB argument, or says why not.
std::string SetFromArgument(GeglNode* node, GParamSpec* pspec, const GimpParam& argument) {
  const gchar* name = g_param_spec_get_name(pspec);
  GValue value = G_VALUE_INIT;
  g_value_init(&value, pspec->value_type);
  // Stays empty on success. The branches only fill value or error and the property is set in one
  // place below, so a rejected argument leaves the node as it was.
  std::string error;
  if (IsEnum(pspec)) {
    GEnumClass* values = G_PARAM_SPEC_ENUM(pspec)->enum_class;
    const gchar* word = argument.data.d_string != nullptr ? argument.data.d_string : "";
    const GEnumValue* found = g_enum_get_value_by_nick(values, word);
    if (found == nullptr) found = g_enum_get_value_by_name(values, word);
    if (found == nullptr) {
      error = std::string(name) + ": \"" + word + "\" is none of " + ArgumentText(pspec);
    } else {
      g_value_set_enum(&value, found->value);
    }
  } else if (G_IS_PARAM_SPEC_BOOLEAN(pspec)) {
    g_value_set_boolean(&value, argument.data.d_int32 != 0);
  } else if (G_IS_PARAM_SPEC_DOUBLE(pspec)) {
    const auto* range = G_PARAM_SPEC_DOUBLE(pspec);
    const double number = argument.data.d_float;
    // Written as a negated in-range test so that NaN, for which both comparisons are false, is
    // refused too.
    if (!(number >= range->minimum && number <= range->maximum)) {
      error = std::string(name) + ": " + std::to_string(number) + " is outside " +
              std::to_string(range->minimum) + " to " + std::to_string(range->maximum);
    }
    g_value_set_double(&value, number);
  } else if (G_IS_PARAM_SPEC_INT(pspec)) {
    const auto* range = G_PARAM_SPEC_INT(pspec);
    const gint number = argument.data.d_int32;
    if (number < range->minimum || number > range->maximum) {
      error = std::string(name) + ": " + std::to_string(number) + " is outside " +
              std::to_string(range->minimum) + " to " + std::to_string(range->maximum);
    }
    g_value_set_int(&value, number);
  }
  if (error.empty()) gegl_node_set_property(node, name, &value);
  g_value_unset(&value);
  return error;
}

// The last values of a procedure, kept by GIMP between runs: one double per
// property (enums and switches as their numbers).
std::vector<double> CurrentValues(GeglNode* node, const std::vector<GParamSpec*>& specs) {
  // Read back from the node, not from the arguments, so that each run mode is saved in the same
  // way. Position is the only link between a number and its property.
  std::vector<double> values;
  for (GParamSpec* pspec : specs) {
    GValue value = G_VALUE_INIT;
    gegl_node_get_property(node, g_param_spec_get_name(pspec), &value);
    if (G_VALUE_HOLDS_ENUM(&value)) {
      values.push_back(g_value_get_enum(&value));
    } else if (G_VALUE_HOLDS_BOOLEAN(&value)) {
      values.push_back(g_value_get_boolean(&value) ? 1 : 0);
    } else if (G_VALUE_HOLDS_DOUBLE(&value)) {
      values.push_back(g_value_get_double(&value));
    } else if (G_VALUE_HOLDS_INT(&value)) {
      values.push_back(g_value_get_int(&value));
    } else {
      // Keeps a place for a property of another type, so later numbers stay aligned.
      values.push_back(0);
    }
    g_value_unset(&value);
  }
  return values;
}

void ApplyValues(GeglNode* node, const std::vector<GParamSpec*>& specs,
                 const std::vector<double>& values) {
  // The shorter list sets the limit: with 5 saved numbers and 7 properties the last 2 keep what
  // the node already has, and an empty list, as on a first run, changes nothing.
  for (std::size_t i = 0; i < specs.size() && i < values.size(); ++i) {
    GValue value = G_VALUE_INIT;
    g_value_init(&value, specs[i]->value_type);
    if (IsEnum(specs[i])) {
      g_value_set_enum(&value, static_cast<gint>(values[i]));
    } else if (G_IS_PARAM_SPEC_BOOLEAN(specs[i])) {
      g_value_set_boolean(&value, values[i] != 0);
    } else if (G_IS_PARAM_SPEC_DOUBLE(specs[i])) {
      g_value_set_double(&value, values[i]);
    } else if (G_IS_PARAM_SPEC_INT(specs[i])) {
      g_value_set_int(&value, static_cast<gint>(values[i]));
    }
    // Values of an older operation that no longer fit are left at the default.
    if (!g_param_value_validate(specs[i], &value)) {
      // g_param_value_validate returns TRUE when it had to alter the value, so only a number that
      // was valid as it stood gets here. With a range of 0 to 10, a saved 12 is clamped to 10 and
      // then not used.
      gegl_node_set_property(node, g_param_spec_get_name(specs[i]), &value);
    }
    g_value_unset(&value);
  }
}

// Stores the raw doubles without a count or property names: 7 properties make 56 bytes.
void SaveValues(const Procedure& procedure, const std::vector<double>& values) {
  gimp_set_data(procedure.name, values.data(),
                static_cast<guint32>(values.size() * sizeof(double)));
}

std::vector<double> LoadValues(const Procedure& procedure) {
  const gint size = gimp_get_data_size(procedure.name);
  // No saved data gives an empty list, which ApplyValues takes as nothing to do. A size such as 20
  // is not a whole number of 8-byte doubles and is dropped as well.
  if (size <= 0 || size % static_cast<gint>(sizeof(double)) != 0) return {};
  std::vector<double> values(static_cast<std::size_t>(size) / sizeof(double));
  gimp_get_data(procedure.name, values.data());
  return values;
}

// ---- The dialog -------------------------------------------------------------

// Controls bound to the operation's own properties, so what the dialog
// shows is what the operation will render.
bool RunDialog(const Procedure& procedure, GeglNode* node, const std::vector<GParamSpec*>& specs) {
  gimp_ui_init("mosset-gimp", FALSE);
  GtkWidget* dialog =
      gimp_dialog_new(procedure.blurb, "mosset-gimp", nullptr, static_cast<GtkDialogFlags>(0),
                      gimp_standard_help_func, procedure.name, "_Cancel", GTK_RESPONSE_CANCEL,
                      "_OK", GTK_RESPONSE_OK, nullptr);
  gimp_window_set_transient(GTK_WINDOW(dialog));
  gtk_window_set_default_size(GTK_WINDOW(dialog), 480, -1);
  // The widgets write to this object directly, so there is nothing to copy back on OK. Cancel does
  // not undo their changes; Run throws the whole graph away instead.
  GObject* config = G_OBJECT(gegl_node_get_gegl_operation(node));
  GtkWidget* table = gtk_table_new(static_cast<guint>(specs.size()), 3, FALSE);
  gtk_table_set_col_spacings(GTK_TABLE(table), 6);
  gtk_table_set_row_spacings(GTK_TABLE(table), 4);
  gtk_container_set_border_width(GTK_CONTAINER(table), 12);
  gtk_box_pack_start(GTK_BOX(gtk_dialog_get_content_area(GTK_DIALOG(dialog))), table, TRUE, TRUE,
                     0);
  gint row = 0;
  for (GParamSpec* pspec : specs) {
    const gchar* name = g_param_spec_get_name(pspec);
    const Names names = NamesOf(pspec);
    const gchar* nick = names.label.c_str();
    GtkWidget* help = nullptr;
    if (IsEnum(pspec)) {
      GtkWidget* combo = gimp_prop_enum_combo_box_new(config, name, 0, 0);
      mosset::gimp::DropRepeatedValues(
          GTK_LIST_STORE(gtk_combo_box_get_model(GTK_COMBO_BOX(combo))));
      gimp_table_attach_aligned(GTK_TABLE(table), 0, row, nick, 0.0, 0.5, combo, 2, FALSE);
      help = combo;
    } else if (G_IS_PARAM_SPEC_BOOLEAN(pspec)) {
      help = gimp_prop_check_button_new(config, name, nick);
      gtk_table_attach(GTK_TABLE(table), help, 1, 3, static_cast<guint>(row),
                       static_cast<guint>(row + 1), GTK_FILL, GTK_FILL, 0, 0);
      gtk_widget_show(help);
    } else {
      // Doubles even for integer properties, so high - low cannot overflow below. The range 0 to 1
      // stays for a spec that is not one of GEGL's own.
      double low = 0, high = 1;
      int digits = 0;
      if (GEGL_IS_PARAM_SPEC_DOUBLE(pspec)) {
        low = GEGL_PARAM_SPEC_DOUBLE(pspec)->ui_minimum;
        high = GEGL_PARAM_SPEC_DOUBLE(pspec)->ui_maximum;
        digits = 2;
      } else if (GEGL_IS_PARAM_SPEC_INT(pspec)) {
        low = GEGL_PARAM_SPEC_INT(pspec)->ui_minimum;
        high = GEGL_PARAM_SPEC_INT(pspec)->ui_maximum;
      }
      // Positions span the whole plane; the slider shows a layer's worth.
      if (high - low > 100000) low = -1000, high = 3000;
      const double step = digits > 0 ? 0.1 : 1.0;
      // low and high bound the slider only; the number entry beside it still accepts the
      // property's full range. Step and page are 0.1 and 1 for doubles, 1 and 10 for integers.
      GtkObject* adjustment = gimp_prop_scale_entry_new(
          config, name, GTK_TABLE(table), 0, row, nick, step, step * 10, digits, TRUE, low, high);
      help = GTK_WIDGET(GIMP_SCALE_ENTRY_SCALE(adjustment));
    }
    if (help != nullptr && !names.description.empty()) {
      gimp_help_set_help_data(help, names.description.c_str(), nullptr);
    }
    ++row;
  }
  gtk_widget_show(table);
  gtk_widget_show(dialog);
  // Closing the window gives a response other than OK, so it counts as a cancel.
  const bool accepted = gimp_dialog_run(GIMP_DIALOG(dialog)) == GTK_RESPONSE_OK;
  gtk_widget_destroy(dialog);
  return accepted;
}

// ---- Drawing ----------------------------------------------------------------

// Renders the operation into the part of the drawable that the selection
// lets through; GIMP merges the shadow buffer under the selection's mask.
void Draw(const Procedure& procedure, GeglNode* graph, GeglNode* node, gint32 drawable) {
  gint x = 0, y = 0, width = 0, height = 0;
  // The rectangle is in the drawable's coordinates. FALSE means that the selection misses the
  // drawable: nothing is drawn, yet Run still saves the values and reports success.
  if (!gimp_drawable_mask_intersect(drawable, &x, &y, &width, &height)) return;
  GeglBuffer* input = gimp_drawable_get_buffer(drawable);
  // Results go to a separate buffer so that the filter reads unchanged pixels while it renders,
  // and so that the merge can apply the selection.
  GeglBuffer* shadow = gimp_drawable_get_shadow_buffer(drawable);
  GeglNode* output = node;
  // Only the filter gets the drawable linked in as input; the pattern is rendered without one. The
  // test goes by the operation's name in kProcedures, so the two strings must agree.
  if (std::strcmp(procedure.operation, "mosset:filter") == 0) {
    GeglNode* source =
        gegl_node_new_child(graph, "operation", "gegl:buffer-source", "buffer", input, nullptr);
    gegl_node_link(source, node);
  }
  const GeglRectangle region = {x, y, width, height};
  gegl_node_blit_buffer(output, shadow, &region, 0, GEGL_ABYSS_NONE);
  // The rendered tiles must reach GIMP before it merges, hence flush and release first and merge
  // after. TRUE makes the merge undoable.
  gegl_buffer_flush(shadow);
  g_object_unref(shadow);
  g_object_unref(input);
  gimp_drawable_merge_shadow(drawable, TRUE);
  gimp_drawable_update(drawable, x, y, width, height);
}

// GIMP reads the results after Run has returned, so they cannot live on Run's stack. The second
// slot is used only for an error message.
GimpParam g_results[2];

void Run(const gchar* name, gint count, const GimpParam* arguments, gint* resultCount,
         GimpParam** results) {
  *resultCount = 1;
  *results = g_results;
  // The status starts as a calling error, which is what the early return for an unknown name or
  // too few arguments reports, without a message.
  g_results[0].type = GIMP_PDB_STATUS;
  g_results[0].data.d_status = GIMP_PDB_CALLING_ERROR;
  const auto fail = [&](GimpPDBStatusType status, const std::string& message) {
    static std::string text;
    text = message;
    g_results[0].data.d_status = status;
    g_results[1].type = GIMP_PDB_STRING;
    g_results[1].data.d_string = const_cast<gchar*>(text.c_str());
    *resultCount = 2;
  };

  const Procedure* procedure = FindProcedure(name);
  if (procedure == nullptr || count < kFixedArguments) return;
  gegl_init(nullptr, nullptr);
  const auto runMode = static_cast<GimpRunMode>(arguments[0].data.d_int32);
  const gint32 drawable = arguments[2].data.d_drawable;
  const std::vector<GParamSpec*> specs = Properties(procedure->operation);
  if (specs.empty()) {
    fail(GIMP_PDB_EXECUTION_ERROR, std::string("the GEGL operation ") + procedure->operation +
                                       " is not available (is it on GEGL_PATH?)");
    return;
  }
  GeglNode* graph = gegl_node_new();
  // The graph owns this child, so releasing the graph frees node too, and nothing may use node
  // after that.
  GeglNode* node = gegl_node_new_child(graph, "operation", procedure->operation, nullptr);
  std::string error;
  switch (runMode) {
    case GIMP_RUN_NONINTERACTIVE:
      if (count != kFixedArguments + static_cast<gint>(specs.size())) {
        error = std::string(name) + " takes " + std::to_string(kFixedArguments + specs.size()) +
                " arguments, not " + std::to_string(count);
        break;
      }
      for (std::size_t i = 0; i < specs.size() && error.empty(); ++i) {
        error = SetFromArgument(node, specs[i], arguments[kFixedArguments + i]);
      }
      break;
    case GIMP_RUN_INTERACTIVE:
      // Saved values go in before the dialog opens, so its controls start from the last run.
      ApplyValues(node, specs, LoadValues(*procedure));
      if (!RunDialog(*procedure, node, specs)) {
        g_object_unref(graph);
        g_results[0].data.d_status = GIMP_PDB_CANCEL;
        return;
      }
      break;
    case GIMP_RUN_WITH_LAST_VALS:
      ApplyValues(node, specs, LoadValues(*procedure));
      break;
  }
  if (!error.empty()) {
    g_object_unref(graph);
    fail(GIMP_PDB_CALLING_ERROR, error);
    return;
  }
  gimp_progress_init(procedure->blurb);
  Draw(*procedure, graph, node, drawable);
  if (runMode != GIMP_RUN_NONINTERACTIVE) gimp_displays_flush();
  // Must come before the graph is released, since the values are read from node. Scripted runs are
  // saved too, so a later dialog starts from their values.
  SaveValues(*procedure, CurrentValues(node, specs));
  g_object_unref(graph);
  g_results[0].data.d_status = GIMP_PDB_SUCCESS;
}

}  // namespace

// The two nulls are the init and quit hooks. GIMP starts the program separately to query it and to
// run a procedure, which is why Query and Run each call gegl_init.
const GimpPlugInInfo PLUG_IN_INFO = {nullptr, nullptr, Query, Run};

MAIN()
