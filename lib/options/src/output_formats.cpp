/*
 * Holds the fixed table of output formats and finds its rows by file extension or by video format.
 * A path's extension is lowered before it is compared, because the table is in lower case, and the
 * video format of a name comes from that same lookup. The rows have static storage, so the
 * pointers and the span handed out stay valid throughout the run.
 */
#include "mosset/options/output_formats.h"

#include <algorithm>
#include <cctype>

namespace mosset::options {
namespace {

// mp4 plays everywhere (H.264, 4:2:0); mov keeps alpha and full colour for
// compositing (ProRes 4444); webm keeps alpha (VP9 with an alpha plane); gif
// builds a palette from the whole clip.
constexpr std::string_view kMp4Args[] = {"-c:v", "libx264", "-pix_fmt", "yuv420p",   "-crf",
                                         "18",   "-preset", "medium",   "-movflags", "+faststart"};
constexpr std::string_view kMovArgs[] = {"-c:v", "prores_ks", "-profile:v",
                                         "4444", "-pix_fmt",  "yuva444p10le"};
// For this encoder a bit rate of 0 makes -crf a constant-quality setting with no bit-rate cap.
constexpr std::string_view kWebmArgs[] = {"-c:v", "libvpx-vp9", "-pix_fmt", "yuva420p",
                                          "-crf", "30",         "-b:v",     "0"};
// The clip is split because one copy is used up building the palette that the other is then drawn
// with. -loop 0 repeats the GIF forever.
constexpr std::string_view kGifArgs[] = {"-vf", "split[a][b];[a]palettegen[p];[b][p]paletteuse",
                                         "-loop", "0"};

constexpr OutputFormat kFormats[] = {
    {".png", VideoFormat::kNone, "", {}, true, false},
    {".mp4", VideoFormat::kMp4, "mp4", kMp4Args, false, true},
    {".mov", VideoFormat::kMov, "mov", kMovArgs, true, false},
    {".webm", VideoFormat::kWebm, "webm", kWebmArgs, true, false},
    {".gif", VideoFormat::kGif, "gif", kGifArgs, false, false},
};

// Only the last suffix counts: "a.b.MP4" gives ".mp4". A name without one gives an empty text,
// which matches no row. The unsigned char cast keeps tolower defined for bytes above 7F.
std::string LowerExtension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

}  // namespace

std::span<const OutputFormat> OutputFormats() {
  return kFormats;
}

const OutputFormat* OutputFormatOf(const std::filesystem::path& path) {
  const std::string extension = LowerExtension(path);
  for (const OutputFormat& format : kFormats) {
    if (format.extension == extension) return &format;
  }
  return nullptr;
}

const OutputFormat* OutputFormatOf(VideoFormat video) {
  // The PNG row carries kNone too, so without this test the search would return it.
  if (video == VideoFormat::kNone) return nullptr;
  for (const OutputFormat& format : kFormats) {
    if (format.video == video) return &format;
  }
  return nullptr;
}

VideoFormat VideoFormatOf(const std::filesystem::path& path) {
  const OutputFormat* format = OutputFormatOf(path);
  return format != nullptr ? format->video : VideoFormat::kNone;
}

std::string VideoExtensions() {
  std::string list;
  for (const OutputFormat& format : kFormats) {
    if (format.video == VideoFormat::kNone) continue;
    if (!list.empty()) list += ", ";
    list += format.extension;
  }
  return list;
}

}  // namespace mosset::options
