// Writes the Kdenlive description files of the two plugins from the module's
// registry: generators/mosset.xml for mosset.so and effects/mosset_fx.xml for
// mosset_fx.so, with the plugins' parameters in user units (Kdenlive shows
// value × factor + offset and hands MLT the normalised value).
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
#include "mosset/options/param_values.h"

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
  text.precision(12);
  text << value;
  return text.str();
}

void WriteParam(std::ostream& out, const Catalog& catalog, const PluginParam& param) {
  const mosset::host::ParamInfo* info =
      param.registryIndex >= 0 ? &catalog.registry[static_cast<std::size_t>(param.registryIndex)]
                               : nullptr;
  const std::string title =
      info != nullptr ? mosset::cli::DisplayName(*info) + (param.role == Role::kPointX   ? " X"
                                                           : param.role == Role::kPointY ? " Y"
                                                                                         : "")
                      : (param.role == Role::kSpeed ? "Speed (revolutions per second)"
                                                    : "Loop (seconds, 0 off)");
  out << "  <parameter name=\"" << param.name << "\"";
  if (param.role == Role::kChoice) {
    // Menu numbers as the values: Kdenlive's lists take no blanks.
    std::string values, names;
    for (std::size_t i = 0; i < info->choices.size(); ++i) {
      if (mosset::cli::IsSeparatorChoice(info->choices[i])) continue;
      values += (values.empty() ? "" : ";") + std::to_string(i + 1);
      names += (names.empty() ? "" : ",") + info->choices[i];
    }
    out << " type=\"list\" default=\"" << info->defaultValue << "\" paramlist=\"" << values
        << "\">\n    <paramlistdisplay>" << Escape(names) << "</paramlistdisplay>\n";
  } else if (param.role == Role::kSwitch) {
    out << " type=\"bool\" default=\"" << Number(param.defaultValue) << "\">\n";
  } else {
    const auto scale = mosset::frei0r::ScaleOf(catalog, param);
    out << " type=\"animated\" default=\""
        << Number(param.defaultValue * scale.factor + scale.offset) << "\" min=\""
        << Number(scale.min) << "\" max=\"" << Number(scale.max) << "\" factor=\""
        << Number(scale.factor) << "\"";
    if (scale.offset != 0.0) out << " offset=\"" << Number(scale.offset) << "\"";
    out << " decimals=\"" << scale.decimals << "\"";
    if (!scale.suffix.empty()) out << " suffix=\"" << Escape(scale.suffix) << "\"";
    out << ">\n";
  }
  out << "    <name>" << Escape(title) << "</name>\n";
  out << "    <comment>" << Escape(param.explanation) << "</comment>\n";
  out << "  </parameter>\n";
}

bool WriteFile(const fs::path& path, const Catalog& catalog, bool filter) {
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
  for (const PluginParam& param : catalog.params) WriteParam(out, catalog, param);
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
  if (!WriteFile(out / "generators" / "mosset.xml", catalog, false) ||
      !WriteFile(out / "effects" / "mosset_fx.xml", catalog, true)) {
    std::cerr << "mosset_kdenlive_files: cannot write into " << out << "\n";
    return 1;
  }
  return 0;
}
