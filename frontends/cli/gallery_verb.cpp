/*
 * Renders one tile for each kind in the pattern parameter's menu and saves the tiles together as a
 * labelled PNG contact sheet. The verb class at the end binds the option texts to its fields, and
 * its run hands them to RunGallery. There the tile sizes, the extension and the folder are checked
 * first, so a refused option costs no rendering. The loop then renders tile after tile on one
 * shared picture, and since a failed tile throws, the sheet is saved only after all of them have
 * succeeded.
 */
#include "gallery_verb.h"

#include <cctype>
#include <filesystem>
#include <ostream>
#include <vector>

#include "mosset/imaging/imaging.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "mosset/options/param_options.h"
#include "verb.h"

namespace mosset::cli {

using host::ParamInfo;
using host::ParamValues;
using options::IsSeparatorChoice;
using options::kExitSuccess;
using options::ParseInteger;
using options::Quoted;
using options::RequireParam;
using options::RunError;
using options::UsageError;

namespace {

// An option that was not given yields the fallback unchecked; a given one must parse to a number
// from 16 to 4000, so 15 or 4001 throws UsageError.
int32_t TileSide(std::string_view option, const std::optional<std::string>& text,
                 int32_t fallback) {
  if (!text) return fallback;
  const auto value = ParseInteger(*text);
  constexpr int32_t kMaxTile = 4000;  // twelve tiles must still fit the image limit
  if (!value || *value < 16 || *value > kMaxTile) {
    throw UsageError(std::string(option) + ": " + Quoted(*text) +
                     " is not a tile size from 16 to " + std::to_string(kMaxTile));
  }
  return static_cast<int32_t>(*value);
}

}  // namespace

int RunGallery(Runtime& runtime, const GalleryOptions& options, std::ostream& err) {
  const int32_t width = TileSide("--width", options.width, kGalleryTileWidth);
  const int32_t height = TileSide("--height", options.height, kGalleryTileHeight);
  // Read without a check, so the caller must have set output; the verb below declares it with
  // requiredText.
  const std::filesystem::path output(*options.output);
  std::error_code error;
  // A bare name such as cells.png has an empty parent path, which is no directory, so the current
  // folder is checked instead.
  const auto folder =
      output.parent_path().empty() ? std::filesystem::path(".") : output.parent_path();
  std::string extension = output.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension != ".png") {
    throw UsageError("-o: " + Quoted(output.string()) +
                     " is not a .png file; the contact sheet is written as PNG");
  }
  if (!std::filesystem::is_directory(folder, error)) {
    throw UsageError(std::filesystem::exists(folder, error)
                         ? "-o: " + Quoted(folder.string()) + " is a file, not a folder"
                         : "-o: the folder " + Quoted(folder.string()) + " does not exist");
  }

  const ParamInfo& pattern = RequireParam(runtime, kParamPattern);
  const host::Image picture = imaging::MakeDefaultPicture(width, height);
  std::vector<imaging::LabeledTile> tiles;
  for (std::size_t i = 0; i < pattern.choices.size(); ++i) {
    // A skipped separator still uses up its index, so the kinds after it keep their menu numbers.
    if (IsSeparatorChoice(pattern.choices[i])) continue;
    ParamValues values = runtime.defaults();
    // Menu values count from 1: the choice at index 0 is set as 1, and the one at index 5 as 6
    // even if a separator comes before it.
    values.setRaw(static_cast<std::size_t>(pattern.index), static_cast<int32_t>(i + 1));
    host::Image tile(width, height);
    const int32_t status = runtime.render(values, host::RenderRequest{}, picture, tile);
    if (status != 0) {
      throw RunError("gallery: rendering " + pattern.choices[i] + " failed with code " +
                     std::to_string(status));
    }
    tiles.push_back({std::move(tile), pattern.choices[i]});
  }
  const host::Image sheet =
      imaging::ComposeContactSheet(tiles, kGalleryColumns, 8, imaging::MakePixel(32, 32, 32));
  imaging::SavePng(output, sheet);
  err << tiles.size() << " pattern kinds -> " << output.string() << "\n";
  return kExitSuccess;
}

namespace {

class GalleryVerb final : public Verb {
 public:
  VerbInfo info() const override {
    return {"gallery", "one contact sheet with a tile of every pattern kind",
            "mosset gallery -o FILE.png [--width W --height H]"};
  }
  void declare(VerbOptions& o, const Runtime*) override {
    o.requiredText("-o,--output", options_.output, "FILE.png", "the contact sheet to write");
    o.text("--width", options_.width, "W",
           "width of each tile (default " + std::to_string(kGalleryTileWidth) + ")");
    o.text("--height", options_.height, "H",
           "height of each tile (default " + std::to_string(kGalleryTileHeight) + ")");
  }
  int run(Runtime& runtime, std::ostream&, std::ostream& err) override {
    return RunGallery(runtime, options_, err);
  }

 private:
  // declare hands out references to these fields and run reads them, so both must be called on the
  // same object.
  GalleryOptions options_;
};

}  // namespace

std::unique_ptr<Verb> MakeGalleryVerb() {
  return std::make_unique<GalleryVerb>();
}

}  // namespace mosset::cli
