// The files a render can write, one row per format: its extension, how the
// ffmpeg program muxes and encodes it, and whether it keeps alpha. Help
// texts, messages and the video encoder all read this table.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace mosset::options {

enum class VideoFormat { kNone, kMp4, kMov, kWebm, kGif };

struct OutputFormat {
  std::string_view extension;                   // lower case, with the dot
  VideoFormat video = VideoFormat::kNone;       // kNone: one PNG file per frame
  std::string_view muxer;                       // ffmpeg's -f; empty for PNG
  std::span<const std::string_view> codecArgs;  // ffmpeg output options before the user's
  bool alpha = false;                           // the file keeps the alpha channel
  bool evenSize = false;  // the codec needs an even width and height (padded by one pixel)
};

// PNG first, then the videos.
std::span<const OutputFormat> OutputFormats();

// The row for a file name's extension (any case), or null.
const OutputFormat* OutputFormatOf(const std::filesystem::path& path);
// The row of a video format, or null for kNone.
const OutputFormat* OutputFormatOf(VideoFormat video);

// The video format an output name asks for, by its extension (any case);
// kNone for anything else.
VideoFormat VideoFormatOf(const std::filesystem::path& path);

// The video extensions for messages: ".mp4, .mov, .webm, .gif".
std::string VideoExtensions();

}  // namespace mosset::options
