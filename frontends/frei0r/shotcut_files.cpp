// Writes Shotcut's description of the filter plugin from the module's
// registry: mosset_fx/meta.qml (naming the service frei0r.mosset_fx) and
// mosset_fx/ui.qml (controls in user units). Shotcut lists a frei0r filter
// only through such a folder in its qml/filters.
//
// Usage: mosset_shotcut_files MODULE OUTDIR
#include <frei0r.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bridge.h"
#include "mosset/options/param_options.h"
#include "mosset/options/param_values.h"
#include "mosset/options/user_names.h"

namespace {

namespace fs = std::filesystem;
using mosset::frei0r::Catalog;
using mosset::frei0r::PluginParam;
using mosset::frei0r::Role;

// A QML string literal.
std::string Quote(std::string_view text) {
  // Only the quote and the backslash need escaping inside single quotes: it's becomes 'it\'s'.
  // Each text that comes from the registry or the parameter list must pass through here before it
  // goes into the QML.
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "'";
}

std::string Number(double value) {
  std::ostringstream text;
  text.precision(17);  // reads back as the same double
  text << value;
  return text.str();
}

// A QML identifier for a parameter: "cells-horizontal" -> "p_cells_horizontal".
std::string Id(std::string_view name) {
  // A hyphen would read as a minus in QML's JavaScript. The prefix keeps ids such as p_size apart
  // from words and properties that QML already uses.
  std::string id = "p_";
  for (const char c : name) id += c == '-' ? '_' : c;
  return id;
}

const mosset::host::ParamInfo* InfoOf(const Catalog& catalog, const PluginParam& param) {
  // The pointer leads into the catalog's own vector, so it holds only while the catalog lives
  // unchanged. Null stands for a parameter of the plugin itself, which Title and the tooltip
  // handle apart.
  return param.registryIndex >= 0 ? &catalog.registry[static_cast<std::size_t>(param.registryIndex)]
                                  : nullptr;
}

std::string Title(const mosset::host::ParamInfo* info, Role role) {
  if (info == nullptr) return role == Role::kSpeed ? "Speed" : "Loop";
  const std::string name = mosset::options::UserName(*info);
  // Both point entries share one registry parameter and so one user name; the axis tells their
  // labels apart.
  return role == Role::kPointX ? name + " X" : role == Role::kPointY ? name + " Y" : name;
}

// The default the plugin's property takes, as filter.set gives it.
std::string DefaultValue(const PluginParam& param) {
  // A choice is stored as its option word, the same text that UiQml puts in the ComboBox's words,
  // so setControls can find it again. Other roles store the normalised number, not the user value
  // the slider shows.
  if (param.role == Role::kChoice)
    return Quote(mosset::options::ChoiceOptionWord(param.defaultText));
  return Number(param.defaultValue);
}

std::string MetaQml() {
  // The qml entry must match the file name that main writes beside this one.
  return "import QtQuick 2.0\n"
         "import org.shotcut.qml 1.0\n\n"
         "Metadata {\n"
         "    type: Metadata.Filter\n"
         "    objectName: 'mosset_fx'\n"
         "    name: qsTr('Mosset')\n"
         "    keywords: qsTr('cellular pattern cells crystallize mosaic') + ' mosset'\n"
         "    mlt_service: 'frei0r.mosset_fx'\n"
         "    qml: 'ui.qml'\n"
         "}\n";
}

// Builds the text in the order QML shows it: the property list, setControls (filter to controls),
// the defaults for a new filter, then one grid row per parameter whose handlers write back
// (controls to filter).
std::string UiQml(mosset::host::Runtime& runtime, const Catalog& catalog) {
  std::ostringstream qml;
  std::string names, defaults, reads;
  for (const PluginParam& param : catalog.params) {
    names += (names.empty() ? "" : ", ") + Quote(param.name);
    defaults += "            filter.set(" + Quote(param.name) + ", " + DefaultValue(param) + ");\n";
  }
  // blockUpdate starts out true so that sliders changing value while the page is being built write
  // nothing into the filter.
  qml << "import QtQuick 2.12\n"
         "import QtQuick.Controls 2.12\n"
         "import QtQuick.Layouts 1.12\n"
         "import Shotcut.Controls 1.0 as Shotcut\n\n"
         "Item {\n"
         "    property var defaultParameters: ["
      << names
      << "]\n"
         "    property bool blockUpdate: true\n\n"
         "    function setControls() {\n"
         "        blockUpdate = true;\n";
  for (const PluginParam& param : catalog.params) {
    const std::string id = Id(param.name);
    const std::string name = Quote(param.name);
    if (param.role == Role::kChoice) {
      // indexOf gives -1 for a word the list lacks; Math.max then shows the first entry instead of
      // no selection.
      qml << "        " << id << ".currentIndex = Math.max(0, " << id
          << ".words.indexOf(filter.get(" << name << ")));\n";
    } else if (param.role == Role::kSwitch) {
      qml << "        " << id << ".checked = filter.getDouble(" << name << ") >= 0.5;\n";
    } else {
      const auto scale = mosset::frei0r::ScaleOf(catalog, param);
      // Normalised to user units; onValueChanged below is the exact inverse and must change with
      // it. With factor 20 and offset -10, a stored 0.75 shows as 5, and (5 + 10) / 20 gives 0.75
      // back.
      qml << "        " << id << ".value = filter.getDouble(" << name << ") * "
          << Number(scale.factor) << " + " << Number(scale.offset) << ";\n";
    }
  }
  // Writing is let through again only after the last control is set. The height grows by 34 per
  // parameter, so 17 of them give 618. Defaults are set only on a new filter, which keeps saved
  // values, and before setControls, which reads them.
  qml << "        blockUpdate = false;\n"
         "    }\n\n"
         "    width: 400\n"
         "    height: "
      << 40 + 34 * catalog.params.size()
      << "\n"
         "    Component.onCompleted: {\n"
         "        if (filter.isNew) {\n"
      << defaults
      << "            filter.savePreset(defaultParameters);\n"
         "        }\n"
         "        setControls();\n"
         "    }\n\n"
         "    GridLayout {\n"
         "        columns: 2\n"
         "        anchors.fill: parent\n"
         "        anchors.margins: 8\n\n"
         "        Label {\n"
         "            text: qsTr('Preset')\n"
         "            Layout.alignment: Qt.AlignRight\n"
         "        }\n"
         "        Shotcut.Preset {\n"
         "            parameters: defaultParameters\n"
         "            onPresetSelected: setControls()\n"
         "        }\n";
  for (const PluginParam& param : catalog.params) {
    const mosset::host::ParamInfo* info = InfoOf(catalog, param);
    const std::string id = Id(param.name);
    const std::string name = Quote(param.name);
    // Speed and loop have no registry entry to describe them, so the plugin's own explanation
    // serves.
    const std::string tip =
        info != nullptr ? mosset::options::FullDescription(runtime, *info) : param.explanation;
    // The grid has two columns, so each parameter must give exactly two items, this label and one
    // control, or all later rows shift.
    qml << "\n        Label {\n"
           "            text: "
        << Quote(Title(info, param.role))
        << "\n"
           "            Layout.alignment: Qt.AlignRight\n"
           "            Shotcut.HoverTip { text: "
        << Quote(tip)
        << " }\n"
           "        }\n";
    if (param.role == Role::kChoice) {
      // Filled in step, so that the currentIndex of the shown names also picks the right word.
      std::string shown, words;
      for (const mosset::options::UserChoice& choice : mosset::options::UserChoices(*info)) {
        shown += (shown.empty() ? "" : ", ") + Quote(choice.name);
        words += (words.empty() ? "" : ", ") + Quote(choice.word);
      }
      qml << "        Shotcut.ComboBox {\n"
             "            id: "
          << id
          << "\n"
             "            property var words: ["
          << words
          << "]\n"
             "            implicitWidth: 180\n"
             "            model: ["
          << shown
          << "]\n"
             "            onActivated: filter.set("
          << name << ", words[currentIndex])\n"
          << "        }\n";
    } else if (param.role == Role::kSwitch) {
      // onClicked answers the user's clicks, not the assignment in setControls, so it needs no
      // blockUpdate check.
      qml << "        CheckBox {\n"
             "            id: "
          << id
          << "\n"
             "            onClicked: filter.set("
          << name << ", checked ? 1 : 0)\n"
          << "        }\n";
    } else {
      const auto scale = mosset::frei0r::ScaleOf(catalog, param);
      qml << "        Shotcut.SliderSpinner {\n"
             "            id: "
          << id
          << "\n"
             "            minimumValue: "
          << Number(scale.min)
          << "\n"
             "            maximumValue: "
          << Number(scale.max)
          << "\n"
             "            decimals: "
          << scale.decimals << "\n";
      if (!scale.suffix.empty()) qml << "            suffix: " << Quote(" " + scale.suffix) << "\n";
      // onValueChanged also fires when setControls assigns the value, hence the check. The blank
      // after the minus matters: a negative offset gives "value - -10", where "--" would not
      // parse.
      qml << "            onValueChanged: if (!blockUpdate) filter.set(" << name << ", (value - "
          << Number(scale.offset) << ") / " << Number(scale.factor) << ")\n"
          << "        }\n";
    }
  }
  // The empty last item takes up the spare height, keeping the rows together at the top.
  // Connections refreshes the controls whenever the filter reports a change.
  qml << "\n        Item {\n"
         "            Layout.fillHeight: true\n"
         "        }\n"
         "    }\n\n"
         "    Connections {\n"
         "        function onChanged() {\n"
         "            setControls();\n"
         "        }\n"
         "        target: filter\n"
         "    }\n"
         "}\n";
  return qml.str();
}

bool Write(const fs::path& path, const std::string& text) {
  // The error is not looked at here: without the folder the file cannot open, and the stream's
  // failed state makes the result false.
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream file(path, std::ios::binary);
  file << text;
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mosset_shotcut_files MODULE OUTDIR\n";
    return 2;
  }
  const Catalog catalog = mosset::frei0r::LoadCatalog(argv[1]);
  // Must come before the runtime is dereferenced below, as it is null when loading failed.
  if (!catalog.loadError.empty()) {
    std::cerr << "mosset_shotcut_files: " << catalog.loadError << "\n";
    return 1;
  }
  const fs::path out = fs::path(argv[2]) / "mosset_fx";
  // If the second write fails, meta.qml stays behind; the exit code 1 tells the caller that the
  // folder is incomplete.
  if (!Write(out / "meta.qml", MetaQml()) ||
      !Write(out / "ui.qml", UiQml(*catalog.runtime, catalog))) {
    std::cerr << "mosset_shotcut_files: cannot write into " << out << "\n";
    return 1;
  }
  return 0;
}
