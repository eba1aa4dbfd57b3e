// PNG and JPEG codecs on libpng and libjpeg-turbo.
//
// Both libraries report errors by longjmp. Each use of them runs in a
// "phase" function that calls setjmp first and holds no C++ object of its
// own, so a longjmp never skips a destructor; all state lives in a record
// owned by the caller, whose destructor frees the library's structures. A
// phase returns false on a library error, and the caller turns the recorded
// message into an ImageError.
#include "mosset/imaging/image_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

// jpeglib.h needs FILE and size_t declared first, and jerror.h the
// configuration that jpeglib.h brings: the order matters.
// clang-format off
#include <jpeglib.h>
#include <jerror.h>
#include <lcms2.h>
// clang-format on
#include <libexif/exif-data.h>
#include <png.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace mosset::imaging {
namespace {

static_assert(sizeof(Pixel8) == 4 && offsetof(Pixel8, alpha) == 0 && offsetof(Pixel8, red) == 1 &&
                  offsetof(Pixel8, green) == 2 && offsetof(Pixel8, blue) == 3,
              "decoders write Pixel8 rows as alpha, red, green, blue bytes");

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The start-of-image marker and the first byte of the next marker.
constexpr uint8_t kJpegStart[3] = {0xFF, 0xD8, 0xFF};

// Deflate turns one byte into at most 1032 (a 258-byte match coded in two
// bits), so data shorter than a PNG's raw rows / 1032 cannot hold its image.
constexpr uint64_t kDeflateMaxRatio = 1040;
// A Huffman-coded JPEG spends at least one bit per 8x8 block of its least
// sampled component, whose blocks cover at most 32x32 pixels.
constexpr uint64_t kJpegMaxPixelsPerByte = 8192;
// Small images pass the plausibility checks whatever their data size.
constexpr uint64_t kPlausibilitySlackPixels = uint64_t{1} << 20;
// Progressive JPEGs rarely have more than a dozen scans; a file with
// thousands is an attack on decoding time.
constexpr int kJpegMaxScans = 500;

// File names can hold anything; messages stay on one line.
std::string Printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return out;
}

[[noreturn]] void ThrowBadInput(std::string_view name, const std::string& what) {
  throw ImageError(ErrorKind::kBadInput,
                   "cannot read image '" + Printable(name) + "': " + Printable(what));
}

std::string SizeText(uint64_t width, uint64_t height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

void CheckSize(std::string_view name, const char* format, uint64_t width, uint64_t height,
               const DecodeLimits& limits) {
  if (width == 0 || height == 0) {
    ThrowBadInput(name,
                  std::string(format) + " image has zero size (" + SizeText(width, height) + ")");
  }
  if (width > static_cast<uint64_t>(std::max(limits.maxWidth, 0)) ||
      height > static_cast<uint64_t>(std::max(limits.maxHeight, 0)) ||
      width * height > limits.maxPixels) {
    ThrowBadInput(name, std::string(format) + " image is " + SizeText(width, height) +
                            " pixels, larger than the limit of " +
                            SizeText(limits.maxWidth, limits.maxHeight) + " (" +
                            std::to_string(limits.maxPixels) + " pixels)");
  }
}

std::string BytesText(uint64_t bytes) {
  char text[32];
  if (bytes >= (uint64_t{1} << 30)) {
    std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / (1 << 30));
  } else {
    std::snprintf(text, sizeof text, "%.0f MiB",
                  std::max(1.0, static_cast<double>(bytes) / (1 << 20)));
  }
  return text;
}

// Refuses a decode whose pixels and working buffers would not fit in memory,
// before any of them is allocated.
void CheckMemory(std::string_view name, uint64_t needed, const DecodeLimits& limits) {
  if (needed > limits.maxMemoryBytes) {
    ThrowBadInput(name, "decoding it needs " + BytesText(needed) + " of memory, more than the " +
                            BytesText(limits.maxMemoryBytes) + " allowed");
  }
}

// Grows `pixels` to hold `rows` rows, geometrically but never past the
// image, so memory follows the rows actually decoded.
void GrowToRows(Image& image, uint64_t rows) {
  const std::size_t total = static_cast<std::size_t>(image.width) * image.height;
  const std::size_t needed = static_cast<std::size_t>(image.width) * rows;
  std::vector<Pixel8>& pixels = image.pixels;
  if (pixels.capacity() < needed) {
    const std::size_t initial = std::size_t{1} << 18;
    pixels.reserve(std::min(total, std::max({needed, pixels.capacity() * 2, initial})));
  }
  pixels.resize(needed);
}

uint32_t ReadBigEndian32(const uint8_t* bytes) {
  return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) |
         uint32_t{bytes[3]};
}

// ---- PNG decoding ------------------------------------------------------

// Where a decoder's bytes come from: memory, or an open file that is read as
// the decoder asks, so that nothing past the image's end is ever read.
struct ByteSource {
  std::span<const uint8_t> memory;
  std::FILE* file = nullptr;
  uint64_t size = 0;  // of the memory, or of the file when it was opened
};

// ---- Colour ------------------------------------------------------------

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using Profile = std::unique_ptr<void, ProfileCloser>;

// Turns 8-bit pixels (`format`: lcms2's ARGB or RGBA) from `from` into sRGB;
// alpha is kept. Unoptimised: lcms2's 8-bit shortcut tables put some values
// a level away from the exact conversion, which GEGL makes.
bool ConvertPixels(uint8_t* pixels, std::size_t count, cmsUInt32Number format,
                   const Profile& from) {
  if (!from || cmsGetColorSpace(from.get()) != cmsSigRgbData) return false;
  const Profile srgb(cmsCreate_sRGBProfile());
  cmsHTRANSFORM transform =
      cmsCreateTransform(from.get(), format, srgb.get(), format, INTENT_RELATIVE_COLORIMETRIC,
                         cmsFLAGS_COPY_ALPHA | cmsFLAGS_NOCACHE | cmsFLAGS_NOOPTIMIZE);
  if (transform == nullptr) return false;
  // Pixel by pixel, so any split gives the same bytes; without a cache the
  // transform may run on several threads at once.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 16384),
                    [&](const tbb::blocked_range<std::size_t>& part) {
                      uint8_t* at = pixels + part.begin() * 4;
                      cmsDoTransform(transform, at, at, static_cast<cmsUInt32Number>(part.size()));
                    });
  cmsDeleteTransform(transform);
  return true;
}

void ConvertToSrgb(Image& image, Profile from) {
  ConvertPixels(reinterpret_cast<uint8_t*>(image.pixels.data()), image.pixels.size(), TYPE_ARGB_8,
                from);
}

Profile ProfileFromBytes(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return nullptr;
  return Profile(cmsOpenProfileFromMem(bytes.data(), static_cast<cmsUInt32Number>(bytes.size())));
}

constexpr std::array<double, 8> kSrgbChromaticities = {0.3127, 0.3290, 0.64, 0.33,
                                                       0.30,   0.60,   0.15, 0.06};

// The space gAMA and cHRM describe; a missing cHRM means sRGB's primaries and
// white, a missing gAMA sRGB's curve.
Profile ProfileFromChunks(std::optional<double> gamma,
                          const std::optional<std::array<double, 8>>& chromaticities) {
  const std::array<double, 8> c = chromaticities.value_or(kSrgbChromaticities);
  const cmsCIExyY white = {c[0], c[1], 1.0};
  const cmsCIExyYTRIPLE primaries = {{c[2], c[3], 1.0}, {c[4], c[5], 1.0}, {c[6], c[7], 1.0}};
  cmsToneCurve* curve = nullptr;
  if (gamma) {
    curve = cmsBuildGamma(nullptr, 1.0 / *gamma);
  } else {
    const cmsFloat64Number srgbCurve[5] = {2.4, 1.0 / 1.055, 0.055 / 1.055, 1.0 / 12.92, 0.04045};
    curve = cmsBuildParametricToneCurve(nullptr, 4, srgbCurve);
  }
  if (curve == nullptr) return nullptr;
  cmsToneCurve* curves[3] = {curve, curve, curve};
  Profile profile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return profile;
}

struct PngDecode {
  ByteSource source;
  std::size_t offset = 0;
  bool ranOut = false;
  bool readFailed = false;
  std::jmp_buf jump;
  char message[256] = {};
  png_structp png = nullptr;
  png_infop info = nullptr;
  png_uint_32 width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0, channels = 0;
  bool wrongRowSize = false;
  Image image;
  std::vector<png_bytep> rows;
  // The colour chunks, read before the image data.
  bool srgb = false;
  std::vector<uint8_t> profile;
  std::optional<double> gamma;                          // the file's encoding exponent
  std::optional<std::array<double, 8>> chromaticities;  // white, red, green, blue x,y

  ~PngDecode() { png_destroy_read_struct(&png, &info, nullptr); }
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngDecode*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  std::longjmp(state->jump, 1);
}

// Warnings (bad ancillary chunks and the like) do not spoil the pixels.
void OnPngWarning(png_structp, png_const_charp) {}

void ReadPngBytes(png_structp png, png_bytep out, std::size_t length) {
  auto* state = static_cast<PngDecode*>(png_get_io_ptr(png));
  if (std::FILE* file = state->source.file) {
    if (std::fread(out, 1, length, file) != length) {
      (std::ferror(file) ? state->readFailed : state->ranOut) = true;
      png_error(png, "unexpected end of data");
    }
    return;
  }
  const std::span<const uint8_t> data = state->source.memory;
  if (length > data.size() - state->offset) {
    state->ranOut = true;
    png_error(png, "unexpected end of data");
  }
  std::memcpy(out, data.data() + state->offset, length);
  state->offset += length;
}

// Phase 1: everything up to the first image data; allocates no pixels.
bool RunPngHeader(PngDecode& s) {
  if (setjmp(s.jump)) return false;
  s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, OnPngError, OnPngWarning);
  if (s.png == nullptr) return false;
  s.info = png_create_info_struct(s.png);
  if (s.info == nullptr) return false;
  png_set_read_fn(s.png, &s, ReadPngBytes);
  // Our own limits apply, with our own message.
  png_set_user_limits(s.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  // Skip every ancillary chunk but transparency and colour (text, times),
  // which also spares their decompression.
  static const png_byte kKeep[] = "tRNS\0iCCP\0gAMA\0cHRM\0sRGB";
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
  png_set_keep_unknown_chunks(s.png, PNG_HANDLE_CHUNK_AS_DEFAULT, kKeep, 5);
  png_read_info(s.png, s.info);
  s.srgb = png_get_valid(s.png, s.info, PNG_INFO_sRGB) != 0;
  png_charp profileName = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profileLength = 0;
  if (png_get_iCCP(s.png, s.info, &profileName, &compression, &profile, &profileLength) != 0) {
    s.profile.assign(profile, profile + profileLength);
  }
  double gamma = 0;
  if (png_get_gAMA(s.png, s.info, &gamma) != 0 && gamma > 0) s.gamma = gamma;
  std::array<double, 8> c{};
  if (png_get_cHRM(s.png, s.info, &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6], &c[7]) != 0) {
    s.chromaticities = c;
  }
  png_get_IHDR(s.png, s.info, &s.width, &s.height, &s.bitDepth, &s.colourType, &s.interlace,
               nullptr, nullptr);
  s.channels = png_get_channels(s.png, s.info);
  return true;
}

// Phase 2: transforms to 8-bit RGBA and reads every row into s.rows.
bool RunPngPixels(PngDecode& s) {
  if (setjmp(s.jump)) return false;
  const bool hasTransparency = png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
  if (s.colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(s.png);
  if (s.colourType == PNG_COLOR_TYPE_GRAY && s.bitDepth < 8) {
    png_set_expand_gray_1_2_4_to_8(s.png);
  }
  if (hasTransparency) png_set_tRNS_to_alpha(s.png);
  if (s.bitDepth == 16) png_set_strip_16(s.png);  // keeps the high byte
  if (s.colourType == PNG_COLOR_TYPE_GRAY || s.colourType == PNG_COLOR_TYPE_GRAY_ALPHA) {
    png_set_gray_to_rgb(s.png);
  }
  if ((s.colourType & PNG_COLOR_MASK_ALPHA) == 0 && !hasTransparency) {
    png_set_filler(s.png, 0xFF, PNG_FILLER_AFTER);
  }
  png_set_interlace_handling(s.png);
  png_read_update_info(s.png, s.info);
  if (png_get_rowbytes(s.png, s.info) != static_cast<std::size_t>(s.width) * 4) {
    s.wrongRowSize = true;
    return false;
  }
  png_read_image(s.png, s.rows.data());
  // Reads the chunks after the image up to IEND, checking their CRCs.
  png_read_end(s.png, nullptr);
  return true;
}

[[noreturn]] void ThrowReadFailed(std::string_view name) {
  throw ImageError(ErrorKind::kIo, "cannot read image '" + Printable(name) + "': reading failed: " +
                                       std::system_category().message(errno));
}

// `head` is the start of the data, at least the first 24 bytes when there
// are that many.
// The memory a PNG decode takes: the pixels and a row pointer each;
// libpng's own buffers hold a row or two.
uint64_t PngDecodeBytes(const PngDecode& s) {
  const uint64_t rowBytes = 1 + (static_cast<uint64_t>(s.width) * s.channels * s.bitDepth + 7) / 8;
  return uint64_t{s.width} * s.height * sizeof(Pixel8) + uint64_t{s.height} * sizeof(png_bytep) +
         4 * rowBytes;
}

Image DecodePng(const ByteSource& source, std::span<const uint8_t> head, std::string_view name,
                const DecodeLimits& limits, InputColour colour) {
  // The size from IHDR, checked before libpng sees the data, so that zero
  // and oversized images get their own message.
  if (head.size() >= 24 && std::memcmp(head.data() + 12, "IHDR", 4) == 0) {
    CheckSize(name, "PNG", ReadBigEndian32(head.data() + 16), ReadBigEndian32(head.data() + 20),
              limits);
  }
  PngDecode s;
  s.source = source;
  const uint64_t byteCount = source.size;
  const auto fail = [&]() {
    if (s.readFailed) ThrowReadFailed(name);
    if (s.ranOut) ThrowBadInput(name, "PNG data is truncated");
    if (s.png == nullptr || s.info == nullptr) ThrowBadInput(name, "libpng could not start");
    if (s.wrongRowSize) ThrowBadInput(name, "PNG format is not supported");
    ThrowBadInput(name, std::string("PNG data is corrupt: ") + s.message);
  };
  if (!RunPngHeader(s)) fail();
  CheckSize(name, "PNG", s.width, s.height, limits);
  const uint64_t rowBytes = 1 + (static_cast<uint64_t>(s.width) * s.channels * s.bitDepth + 7) / 8;
  if (rowBytes * s.height > kDeflateMaxRatio * byteCount + 65536) {
    ThrowBadInput(name, "PNG data is truncated: " + std::to_string(byteCount) +
                            " bytes cannot hold a " + SizeText(s.width, s.height) + " image");
  }
  CheckMemory(name, PngDecodeBytes(s), limits);
  s.image.width = static_cast<int32_t>(s.width);
  s.image.height = static_cast<int32_t>(s.height);
  s.image.pixels.resize(static_cast<std::size_t>(s.width) * s.height);
  s.rows.resize(s.height);
  for (png_uint_32 y = 0; y < s.height; ++y) {
    s.rows[y] = reinterpret_cast<png_bytep>(&s.image.pixels[static_cast<std::size_t>(y) * s.width]);
  }
  if (!RunPngPixels(s)) fail();
  // libpng wrote red, green, blue, alpha; Pixel8 keeps alpha first.
  for (Pixel8& p : s.image.pixels) {
    const Pixel8 rgba = p;
    p = Pixel8{rgba.blue, rgba.alpha, rgba.red, rgba.green};
  }
  if (colour == InputColour::kToSrgb && !s.srgb) {
    if (!s.profile.empty()) {
      ConvertToSrgb(s.image, ProfileFromBytes(s.profile));
    } else if (s.gamma || s.chromaticities) {
      ConvertToSrgb(s.image, ProfileFromChunks(s.gamma, s.chromaticities));
    }
  }
  return std::move(s.image);
}

// ---- JPEG decoding -----------------------------------------------------

struct JpegErrorManager {
  jpeg_error_mgr base;  // first, so libjpeg's pointer is ours too
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = {};
  bool truncated = false;
};

[[noreturn]] void JumpWithMessage(j_common_ptr cinfo) {
  auto* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, errors->message);
  std::longjmp(errors->jump, 1);
}

[[noreturn]] void OnJpegError(j_common_ptr cinfo) {
  JumpWithMessage(cinfo);
}

// libjpeg reports damaged data as warnings and decodes on with made-up
// pixels; those warnings fail the decode. Harmless ones (an unknown JFIF
// version, stray bytes between markers) are let through; traces are dropped.
void OnJpegMessage(j_common_ptr cinfo, int level) {
  if (level >= 0) return;
  switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
      reinterpret_cast<JpegErrorManager*>(cinfo->err)->truncated = true;
      JumpWithMessage(cinfo);
    case JWRN_HIT_MARKER:
    case JWRN_MUST_RESYNC:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_BOGUS_PROGRESSION:
    case JWRN_NOT_SEQUENTIAL:
    case JWRN_TOO_MUCH_DATA:
      JumpWithMessage(cinfo);
    default:
      return;
  }
}

void OnJpegOutput(j_common_ptr) {}

void OnJpegProgress(j_common_ptr cinfo) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(cinfo);
  if (decompress->input_scan_number > kJpegMaxScans) {
    auto* errors = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    std::snprintf(errors->message, sizeof errors->message, "more than %d scans", kJpegMaxScans);
    std::longjmp(errors->jump, 1);
  }
}

struct JpegDecode {
  ByteSource source;
  JpegErrorManager errors;
  jpeg_progress_mgr progress{};
  jpeg_decompress_struct cinfo{};
  bool created = false;
  bool cmyk = false;
  bool wrongComponents = false;
  Image image;
  std::vector<uint8_t> profile;  // ICC, from the APP2 markers

  ~JpegDecode() {
    if (created) jpeg_destroy_decompress(&cinfo);
  }
};

bool RunJpegHeader(JpegDecode& s) {
  if (setjmp(s.errors.jump)) return false;
  s.cinfo.err = jpeg_std_error(&s.errors.base);
  s.errors.base.error_exit = OnJpegError;
  s.errors.base.emit_message = OnJpegMessage;
  s.errors.base.output_message = OnJpegOutput;
  s.created = true;
  jpeg_create_decompress(&s.cinfo);
  s.progress.progress_monitor = OnJpegProgress;
  s.cinfo.progress = &s.progress;
  if (s.source.file != nullptr) {
    jpeg_stdio_src(&s.cinfo, s.source.file);
  } else {
    jpeg_mem_src(&s.cinfo, s.source.memory.data(),
                 static_cast<unsigned long>(s.source.memory.size()));
  }
  jpeg_save_markers(&s.cinfo, JPEG_APP0 + 1, 0xFFFF);  // EXIF
  jpeg_save_markers(&s.cinfo, JPEG_APP0 + 2, 0xFFFF);  // ICC profile
  jpeg_read_header(&s.cinfo, TRUE);
  // The saved markers live until the decode finishes.
  JOCTET* profile = nullptr;
  unsigned int length = 0;
  if (jpeg_read_icc_profile(&s.cinfo, &profile, &length)) {
    s.profile.assign(profile, profile + length);
    std::free(profile);
  }
  return true;
}

bool RunJpegPixels(JpegDecode& s) {
  if (setjmp(s.errors.jump)) return false;
  // libjpeg-turbo writes alpha-first rows with alpha 255 straight into our
  // pixels; CMYK has no such conversion and is turned into RGB below.
  s.cmyk = s.cinfo.jpeg_color_space == JCS_CMYK || s.cinfo.jpeg_color_space == JCS_YCCK;
  s.cinfo.out_color_space = s.cmyk ? JCS_CMYK : JCS_EXT_ARGB;
  jpeg_start_decompress(&s.cinfo);
  if (s.cinfo.output_components != 4 || s.cinfo.output_width != s.cinfo.image_width ||
      s.cinfo.output_height != s.cinfo.image_height) {
    s.wrongComponents = true;
    return false;
  }
  // JPEGs carrying the APP14 marker store CMYK inverted: the bytes are 255 - ink.
  const bool storedInverted = s.cinfo.saw_Adobe_marker;
  while (s.cinfo.output_scanline < s.cinfo.output_height) {
    const JDIMENSION y = s.cinfo.output_scanline;
    GrowToRows(s.image, uint64_t{y} + 1);
    Pixel8* row = &s.image.pixels[static_cast<std::size_t>(y) * s.image.width];
    JSAMPROW rowPointer = reinterpret_cast<JSAMPROW>(row);
    if (jpeg_read_scanlines(&s.cinfo, &rowPointer, 1) != 1) return false;
    if (s.cmyk) {
      for (int32_t x = 0; x < s.image.width; ++x) {
        const uint8_t* ink = reinterpret_cast<const uint8_t*>(&row[x]);
        const unsigned c = storedInverted ? ink[0] : 255u - ink[0];
        const unsigned m = storedInverted ? ink[1] : 255u - ink[1];
        const unsigned yellow = storedInverted ? ink[2] : 255u - ink[2];
        const unsigned k = storedInverted ? ink[3] : 255u - ink[3];
        row[x] = Pixel8{255, static_cast<uint8_t>((c * k + 127) / 255),
                        static_cast<uint8_t>((m * k + 127) / 255),
                        static_cast<uint8_t>((yellow * k + 127) / 255)};
      }
    }
  }
  // Reads on to the end marker, so that a cut file is noticed.
  jpeg_finish_decompress(&s.cinfo);
  return true;
}

// Bytes libjpeg keeps for the whole image: the DCT coefficients of every
// component when the image comes in several scans (progressive, or one
// scan per component), nothing beyond a few rows otherwise.
uint64_t JpegCoefficientBytes(const jpeg_decompress_struct& cinfo) {
  if (!cinfo.progressive_mode && cinfo.comps_in_scan >= cinfo.num_components) return 0;
  uint64_t bytes = 0;
  for (int i = 0; i < cinfo.num_components; ++i) {
    const jpeg_component_info& component = cinfo.comp_info[i];
    // Rounded up to whole MCUs of the component.
    const uint64_t h = component.h_samp_factor, v = component.v_samp_factor;
    const uint64_t across = (component.width_in_blocks + h - 1) / h * h;
    const uint64_t down = (component.height_in_blocks + v - 1) / v * v;
    bytes += across * down * DCTSIZE2 * sizeof(JCOEF);
  }
  return bytes;
}

// The memory a JPEG decode takes: the pixels, the coefficients, the rows in
// flight (a few MCU rows: 64 rows of 4 components is ample) and, to turn
// the image upright, a second copy of the pixels.
uint64_t JpegDecodeBytes(const jpeg_decompress_struct& cinfo, int turn) {
  const uint64_t width = cinfo.image_width;
  const uint64_t pixelBytes = width * cinfo.image_height * sizeof(Pixel8);
  return pixelBytes + JpegCoefficientBytes(cinfo) + width * 64 * 4 + (turn != 1 ? pixelBytes : 0);
}

// The EXIF orientation (1 to 8) of an APP1 marker, or 1.
int ExifOrientation(const jpeg_decompress_struct& cinfo) {
  for (jpeg_saved_marker_ptr marker = cinfo.marker_list; marker != nullptr; marker = marker->next) {
    if (marker->marker != JPEG_APP0 + 1 || marker->data_length < 6 ||
        std::memcmp(marker->data, "Exif\0\0", 6) != 0) {
      continue;
    }
    ExifData* exif = exif_data_new_from_data(marker->data, marker->data_length);
    if (exif == nullptr) return 1;
    int orientation = 1;
    if (ExifEntry* entry = exif_data_get_entry(exif, EXIF_TAG_ORIENTATION);
        entry != nullptr && entry->format == EXIF_FORMAT_SHORT && entry->components == 1 &&
        entry->size >= 2) {
      orientation = exif_get_short(entry->data, exif_data_get_byte_order(exif));
    }
    exif_data_unref(exif);
    return orientation >= 1 && orientation <= 8 ? orientation : 1;
  }
  return 1;
}

// The stored pixels turned the way EXIF orientation `orientation` says they
// are meant to be seen.
Image TurnUpright(const Image& stored, int orientation) {
  const int32_t w = stored.width, h = stored.height;
  const bool swapped = orientation >= 5;
  Image upright;
  upright.width = swapped ? h : w;
  upright.height = swapped ? w : h;
  upright.pixels.resize(stored.pixels.size());
  for (int32_t y = 0; y < upright.height; ++y) {
    for (int32_t x = 0; x < upright.width; ++x) {
      int32_t sx = x, sy = y;
      switch (orientation) {
        case 2:
          sx = w - 1 - x;
          break;  // mirrored left to right
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;  // turned half round
        case 4:
          sy = h - 1 - y;
          break;  // mirrored top to bottom
        case 5:
          sx = y;
          sy = x;
          break;  // transposed
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;  // needs a quarter turn clockwise
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;  // transversed
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;  // needs a quarter turn anticlockwise
        default:
          break;
      }
      upright.pixels[static_cast<std::size_t>(y) * upright.width + x] =
          stored.pixels[static_cast<std::size_t>(sy) * w + sx];
    }
  }
  return upright;
}

Image DecodeJpeg(const ByteSource& source, std::string_view name, const DecodeLimits& limits,
                 Orientation orientation, InputColour colour) {
  JpegDecode s;
  s.source = source;
  const uint64_t byteCount = source.size;
  const auto fail = [&]() {
    if (source.file != nullptr && std::ferror(source.file)) ThrowReadFailed(name);
    if (s.errors.truncated) ThrowBadInput(name, "JPEG data is truncated");
    if (s.wrongComponents) ThrowBadInput(name, "JPEG colour format is not supported");
    if (s.errors.base.msg_code == JERR_EMPTY_IMAGE) ThrowBadInput(name, "JPEG image has zero size");
    ThrowBadInput(name, std::string("JPEG data is corrupt: ") + s.errors.message);
  };
  if (!RunJpegHeader(s)) fail();
  const uint64_t width = s.cinfo.image_width;
  const uint64_t height = s.cinfo.image_height;
  CheckSize(name, "JPEG", width, height, limits);
  if (width * height > kJpegMaxPixelsPerByte * byteCount + kPlausibilitySlackPixels) {
    ThrowBadInput(name, "JPEG data is truncated: " + std::to_string(byteCount) +
                            " bytes cannot hold a " + SizeText(width, height) + " image");
  }
  const int turn = orientation == Orientation::kUpright ? ExifOrientation(s.cinfo) : 1;
  CheckMemory(name, JpegDecodeBytes(s.cinfo, turn), limits);
  s.image.width = static_cast<int32_t>(width);
  s.image.height = static_cast<int32_t>(height);
  if (!RunJpegPixels(s)) fail();
  if (source.file != nullptr && std::ferror(source.file)) ThrowReadFailed(name);
  if (colour == InputColour::kToSrgb && !s.cmyk) {
    ConvertToSrgb(s.image, ProfileFromBytes(s.profile));
  }
  if (turn != 1) return TurnUpright(s.image, turn);
  return std::move(s.image);
}

// ---- Files -------------------------------------------------------------

struct OpenFile {
  std::FILE* file = nullptr;
  ~OpenFile() {
    if (file != nullptr) std::fclose(file);
  }
};

bool StartsWith(std::span<const uint8_t> bytes, std::string_view prefix) {
  return bytes.size() >= prefix.size() &&
         std::memcmp(bytes.data(), prefix.data(), prefix.size()) == 0;
}

// Names a few formats that people may hand in by mistake.
std::string UnknownFormatText(std::span<const uint8_t> bytes) {
  const char* known = nullptr;
  if (StartsWith(bytes, "GIF87a") || StartsWith(bytes, "GIF89a")) known = "GIF";
  if (StartsWith(bytes, "BM")) known = "BMP";
  if (StartsWith(bytes, "II*") || StartsWith(bytes, "MM")) known = "TIFF";
  if (StartsWith(bytes, "RIFF") && bytes.size() >= 12 &&
      std::memcmp(bytes.data() + 8, "WEBP", 4) == 0) {
    known = "WebP";
  }
  if (bytes.size() >= 12 && std::memcmp(bytes.data() + 4, "ftyp", 4) == 0) known = "HEIF/AVIF";
  if (known != nullptr) return std::string("it is ") + known + " data; only PNG and JPEG are read";
  // The start of a signature that the data ends within: the file was cut.
  const auto endsWithin = [&](std::span<const uint8_t> signature) {
    return bytes.size() >= 2 && bytes.size() < signature.size() &&
           std::memcmp(bytes.data(), signature.data(), bytes.size()) == 0;
  };
  if (endsWithin(kPngSignature)) return "PNG data is truncated: it ends inside its signature";
  if (endsWithin(kJpegStart)) return "JPEG data is truncated: it ends after its start marker";
  return "unknown format: not PNG or JPEG data";
}

}  // namespace

ImageFormat DetectFormat(std::span<const uint8_t> bytes) {
  if (bytes.size() >= sizeof kPngSignature &&
      std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) == 0) {
    return ImageFormat::kPng;
  }
  if (bytes.size() >= sizeof kJpegStart &&
      std::memcmp(bytes.data(), kJpegStart, sizeof kJpegStart) == 0) {
    return ImageFormat::kJpeg;
  }
  return ImageFormat::kUnknown;
}

Image DecodeImage(std::span<const uint8_t> bytes, std::string_view name, const DecodeLimits& limits,
                  Orientation orientation, InputColour colour) {
  if (bytes.empty()) ThrowBadInput(name, "the file is empty");
  const ByteSource source{bytes, nullptr, bytes.size()};
  switch (DetectFormat(bytes)) {
    case ImageFormat::kPng:
      return DecodePng(source, bytes, name, limits, colour);
    case ImageFormat::kJpeg:
      return DecodeJpeg(source, name, limits, orientation, colour);
    case ImageFormat::kUnknown:
      break;
  }
  ThrowBadInput(name, UnknownFormatText(bytes));
}

namespace {

// An image file opened for decoding: its first bytes, its size, the stream.
struct ImageFile {
  OpenFile open;
  uint8_t head[64] = {};
  std::size_t headBytes = 0;
  uint64_t size = 0;
  std::span<const uint8_t> start() const { return {head, headBytes}; }
  ByteSource source() const { return {{}, open.file, size}; }
};

void OpenImageFile(const std::filesystem::path& path, ImageFile& image) {
  const std::string name = path.string();
  // Opened without blocking, so that a FIFO with no writer does not hang
  // us; refused below anyway.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) ThrowBadInput(name, std::system_category().message(errno));
  image.open.file = ::fdopen(fd, "rb");
  if (image.open.file == nullptr) {
    ::close(fd);
    ThrowReadFailed(name);
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) ThrowReadFailed(name);
  if (S_ISDIR(info.st_mode)) ThrowBadInput(name, "it is a folder");
  // Devices and pipes have no end a decoder could rely on (/dev/zero never
  // ends); only files are read.
  if (!S_ISREG(info.st_mode)) ThrowBadInput(name, "it is not a regular file");
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  image.size = static_cast<uint64_t>(info.st_size);

  // The first bytes tell the format; the decoder then reads from the start
  // as far as the image goes, and no further.
  image.headBytes = std::fread(image.head, 1, sizeof image.head, image.open.file);
  if (std::ferror(image.open.file)) ThrowReadFailed(name);
  if (image.headBytes == 0) ThrowBadInput(name, "the file is empty");
  if (std::fseek(image.open.file, 0, SEEK_SET) != 0) ThrowReadFailed(name);
  if (DetectFormat(image.start()) == ImageFormat::kUnknown) {
    ThrowBadInput(name, UnknownFormatText(image.start()));
  }
}

}  // namespace

bool ConvertRgbaToSrgb(std::span<uint8_t> rgba, std::span<const uint8_t> profile) {
  if (profile.empty()) return false;
  const Profile from(
      cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  return ConvertPixels(rgba.data(), rgba.size() / 4, TYPE_RGBA_8, from);
}

Image LoadImage(const std::filesystem::path& path, const DecodeLimits& limits,
                Orientation orientation, InputColour colour) {
  ImageFile file;
  OpenImageFile(path, file);
  if (DetectFormat(file.start()) == ImageFormat::kPng) {
    return DecodePng(file.source(), file.start(), path.string(), limits, colour);
  }
  return DecodeJpeg(file.source(), path.string(), limits, orientation, colour);
}

ImageSize ReadImageSize(const std::filesystem::path& path, Orientation orientation,
                        const DecodeLimits* limits) {
  ImageFile file;
  OpenImageFile(path, file);
  const std::string name = path.string();
  if (DetectFormat(file.start()) == ImageFormat::kPng) {
    PngDecode s;
    s.source = file.source();
    if (!RunPngHeader(s)) ThrowBadInput(name, std::string("PNG data is corrupt: ") + s.message);
    if (limits != nullptr) {
      CheckSize(name, "PNG", s.width, s.height, *limits);
      CheckMemory(name, PngDecodeBytes(s), *limits);
    }
    return {static_cast<int64_t>(s.width), static_cast<int64_t>(s.height)};
  }
  JpegDecode s;
  s.source = file.source();
  if (!RunJpegHeader(s))
    ThrowBadInput(name, std::string("JPEG data is corrupt: ") + s.errors.message);
  const int turn = orientation == Orientation::kUpright ? ExifOrientation(s.cinfo) : 1;
  const int64_t w = s.cinfo.image_width, h = s.cinfo.image_height;
  if (limits != nullptr) {
    CheckSize(name, "JPEG", static_cast<uint64_t>(w), static_cast<uint64_t>(h), *limits);
    CheckMemory(name, JpegDecodeBytes(s.cinfo, turn), *limits);
  }
  return turn >= 5 ? ImageSize{h, w} : ImageSize{w, h};
}

}  // namespace mosset::imaging
