// Writes the Kdenlive description files of the two plugins from the module's
// registry: generators/mosset.xml for mosset.so and effects/mosset_fx.xml for
// mosset_fx.so, with the names people read and ranges in user units.
//
// Usage: mosset_kdenlive_files MODULE OUTDIR
#include <frei0r.h>

#include <cstdio>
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

std::string Escape(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string Number(double value) {
  std::ostringstream text;
  text.precision(17);  // reads back as the same double
  text << value;
  return text.str();
}

// What Kdenlive shows for a parameter: the user name, for the point its axis,
// for the plugins' own speed and loop what they are.
std::string Title(const mosset::host::ParamInfo* info, Role role) {
  if (info == nullptr) return role == Role::kSpeed ? "Speed" : "Loop";
  const std::string name = mosset::options::UserName(*info);
  return role == Role::kPointX ? name + " X" : role == Role::kPointY ? name + " Y" : name;
}

// The tooltip: what the parameter does, and for the plugin's own ones and
// the slider's relabelling what a fixed description cannot show.
std::string Comment(mosset::host::Runtime& runtime, const mosset::host::ParamInfo* info,
                    Role role) {
  switch (role) {
    case Role::kSpeed:
      return "Evolution turned per second of the clip, in revolutions";
    case Role::kLoop:
      return "Seconds after which the animation repeats seamlessly (it turns Cycle Evolution "
             "on); 0 is off";
    case Role::kWidthPx:
    case Role::kPointX:
    case Role::kPointY:
      return mosset::options::FullDescription(runtime, *info) +
             "; in pixels of a 1920-wide frame, scaled with the frame's width";
    default:
      return mosset::options::FullDescription(runtime, *info);
  }
}

// Kdenlive hands MLT `default` (and every saved value) as it stands, and
// shows a number as value × factor + offset with min and max in those shown
// units; so defaults stay the plugins' normalised values.
void WriteParam(std::ostream& out, mosset::host::Runtime& runtime, const Catalog& catalog,
                const PluginParam& param) {
  const mosset::host::ParamInfo* info =
      param.registryIndex >= 0 ? &catalog.registry[static_cast<std::size_t>(param.registryIndex)]
                               : nullptr;
  out << "  <parameter name=\"" << param.name << "\"";
  if (param.role == Role::kChoice) {
    // The option words as values: what a saved project holds reads as the
    // kind, whatever the menu's numbers, and they carry no blanks.
    std::string values, names;
    for (const mosset::options::UserChoice& choice : mosset::options::UserChoices(*info)) {
      values += (values.empty() ? "" : ";") + choice.word;
      names += (names.empty() ? "" : ",") + choice.name;
    }
    out << " type=\"list\" default=\""
        << Escape(mosset::options::ChoiceOptionWord(param.defaultText)) << "\" paramlist=\""
        << Escape(values) << "\">\n    <paramlistdisplay>" << Escape(names)
        << "</paramlistdisplay>\n";
  } else if (param.role == Role::kSwitch) {
    out << " type=\"bool\" default=\"" << Number(param.defaultValue) << "\">\n";
  } else {
    const auto scale = mosset::frei0r::ScaleOf(catalog, param);
    out << " type=\"animated\" default=\"" << Number(param.defaultValue) << "\" min=\""
        << Number(scale.min) << "\" max=\"" << Number(scale.max) << "\" factor=\""
        << Number(scale.factor) << "\"";
    if (scale.offset != 0.0) out << " offset=\"" << Number(scale.offset) << "\"";
    out << " decimals=\"" << scale.decimals << "\"";
    if (!scale.suffix.empty()) out << " suffix=\"" << Escape(scale.suffix) << "\"";
    out << ">\n";
  }
  out << "    <name>" << Escape(Title(info, param.role)) << "</name>\n";
  out << "    <comment>" << Escape(Comment(runtime, info, param.role)) << "</comment>\n";
  out << "  </parameter>\n";
}

bool WriteFile(const fs::path& path, mosset::host::Runtime& runtime, const Catalog& catalog,
               bool filter) {
  std::ostringstream out;
  const char* element = filter ? "effect" : "generator";
  const char* service = filter ? "frei0r.mosset_fx" : "frei0r.mosset";
  out << "<!DOCTYPE kpartgui>\n";
  out << "<" << element << " tag=\"" << service << "\" id=\"" << service << "\">\n";
  out << "  <name>" << (filter ? "Mosset FX" : "Mosset") << "</name>\n";
  out << "  <description>"
      << (filter ? "Cellular patterns over the clip: Crystallize makes a mosaic of it"
                 : "Cellular patterns on a layer of the frame's size")
      << "</description>\n";
  out << "  <author>Mosset</author>\n";
  for (const PluginParam& param : catalog.params) WriteParam(out, runtime, catalog, param);
  out << "</" << element << ">\n";
  std::error_code error;
  fs::create_directories(path.parent_path(), error);
  std::ofstream file(path, std::ios::binary);
  file << out.str();
  return static_cast<bool>(file.flush());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: mosset_kdenlive_files MODULE OUTDIR\n";
    return 2;
  }
  const Catalog catalog = mosset::frei0r::LoadCatalog(argv[1]);
  if (!catalog.loadError.empty()) {
    std::cerr << "mosset_kdenlive_files: " << catalog.loadError << "\n";
    return 1;
  }
  const fs::path out = argv[2];
  // The UI update names the contrast slider per kind; the tooltips say so.
  mosset::host::Runtime& runtime = *catalog.runtime;
  if (!WriteFile(out / "generators" / "mosset.xml", runtime, catalog, false) ||
      !WriteFile(out / "effects" / "mosset_fx.xml", runtime, catalog, true)) {
    std::cerr << "mosset_kdenlive_files: cannot write into " << out << "\n";
    return 1;
  }
  return 0;
}
