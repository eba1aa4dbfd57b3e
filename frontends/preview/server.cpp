#include <httplib.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bounded_server.h"
#include "mosset/app/frame_sink.h"
#include "mosset/app/host_command.h"
#include "mosset/app/info.h"
#include "mosset/app/interrupt.h"
#include "mosset/app/preset.h"
#include "mosset/app/render_run.h"
#include "mosset/imaging/imaging.h"
#include "mosset/options/errors.h"
#include "mosset/options/numbers.h"
#include "mosset/options/options.h"
#include "mosset/options/param_options.h"
#include "mosset/options/user_names.h"
#include "mosset/preview/preview.h"
#include "page_assets.h"
#include "query.h"
#include "render_gate.h"

extern char** environ;

namespace mosset::preview {
namespace {

using host::Image;
using host::Runtime;

// Bounds on what one request may cost. A frame of kMaxPixels needs its
// layer and its output (8 bytes a pixel), and RenderGate lets two render
// at once.
constexpr std::size_t kMaxBodyBytes = std::size_t{32} << 20;
constexpr int32_t kMaxSide = 8192;
constexpr uint64_t kMaxPixels = uint64_t{4096} * 4096;
constexpr std::size_t kMaxLayers = 4;

BoundedServer::Limits HttpLimits() {
  BoundedServer::Limits limits;
  limits.bodyBytes = kMaxBodyBytes;
  return limits;
}

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

// The one-line message `mosset` prints for the same error. What the request
// brought in (a key, a Host) is escaped to stay valid UTF-8 on one line.
void Refuse(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_header("Cache-Control", "no-store");
  res.set_content("mosset: " + options::Printable(message) + "\n", kText);
}

// A request of a page that has asked for a newer frame since: nothing to
// draw, and not an error either.
void Dropped(httplib::Response& res) {
  res.status = 204;
  res.set_header("Cache-Control", "no-store");
  res.set_header("X-Dropped", "a newer request of this page");
}

// Runs a handler with the command's error classes mapped to statuses: what
// the command refuses before rendering is a 400, anything else a 500.
template <typename Handler>
httplib::Server::Handler Guarded(Handler handler) {
  return [handler](const httplib::Request& req, httplib::Response& res) {
    try {
      handler(req, res);
    } catch (const options::UsageError& error) {
      Refuse(res, 400, error.what());
    } catch (const host::InvalidValueError& error) {
      Refuse(res, 400, error.what());
    } catch (const imaging::ImageError& error) {
      Refuse(res, error.isBadInput() ? 400 : 500, error.what());
    } catch (const std::bad_alloc&) {
      Refuse(res, 503, "out of memory");
    } catch (const std::exception& error) {
      Refuse(res, 500, error.what());
    }
  };
}

// Input layers dropped on a page, decoded once and kept in memory; the
// oldest is forgotten when there are too many. Ids are 128 random bits, so
// that no other page can name (and use) a layer it did not upload.
class LayerStore {
 public:
  std::string add(Image image) {
    const std::lock_guard lock(mutex_);
    std::string id = "L";
    for (int i = 0; i < 4; ++i) {
      char word[9];
      std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(random_()));
      id += word;
    }
    layers_.emplace_front(id, std::make_shared<const Image>(std::move(image)));
    if (layers_.size() > kMaxLayers) layers_.pop_back();
    return id;
  }
  std::shared_ptr<const Image> find(const std::string& id) const {
    const std::lock_guard lock(mutex_);
    for (const auto& [key, image] : layers_) {
      if (key == id) return image;
    }
    return nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::random_device random_;
  std::list<std::pair<std::string, std::shared_ptr<const Image>>> layers_;
};

// The built-in picture of the last size asked for: a page asks for the same
// size frame after frame.
class PictureCache {
 public:
  std::shared_ptr<const Image> get(int32_t width, int32_t height) {
    const std::lock_guard lock(mutex_);
    if (!picture_ || picture_->width != width || picture_->height != height) {
      picture_ = std::make_shared<const Image>(imaging::MakeDefaultPicture(width, height));
    }
    return picture_;
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<const Image> picture_;
};

bool IsLoopback(const std::string& address) {
  return address == "localhost" || address == "::1" || address.starts_with("127.");
}

std::string HostWithPort(const std::string& address, int port) {
  const bool ipv6 = address.find(':') != std::string::npos;
  return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The Host values under which this server is reached: its own address and
// port. Any other name (one a foreign page made resolve to us) is refused.
std::set<std::string> AllowedHosts(const std::string& bind, int port) {
  std::set<std::string> hosts = {Lower(HostWithPort(bind, port))};
  const bool anyAddress = bind == "0.0.0.0" || bind == "::";
  if (IsLoopback(bind) || anyAddress) {
    for (const char* name : {"127.0.0.1", "localhost", "::1"}) {
      hosts.insert(HostWithPort(name, port));
    }
  }
  if (anyAddress) {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) == 0) hosts.insert(Lower(HostWithPort(name, port)));
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[NI_MAXHOST] = {};
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (getnameinfo(entry->ifa_addr, size, text, sizeof text, nullptr, 0, NI_NUMERICHOST) ==
            0) {
          std::string address = text;
          address = address.substr(0, address.find('%'));  // no zone index in a Host
          hosts.insert(Lower(HostWithPort(address, port)));
        }
      }
      freeifaddrs(list);
    }
  }
  // A browser leaves out the scheme's own port (80) from Host.
  if (port == 80) {
    const std::set<std::string> withPort = hosts;
    for (const std::string& host : withPort) hosts.insert(host.substr(0, host.rfind(':')));
  }
  return hosts;
}

// The live view's container: the same pixels as the PNG, which takes longer
// to deflate (and to inflate in the browser) than a frame interval at
// preview sizes. Uncompressed, top-down, 32 bits with bit fields that name
// the host's alpha, red, green, blue byte order, so rows are copied as they
// are.
enum class FrameFormat { kPng, kBmp };

std::vector<uint8_t> BmpBytes(const Image& image) {
  constexpr uint32_t kFileHeader = 14, kInfoHeader = 108;  // BITMAPV4HEADER
  const uint64_t pixelBytes = static_cast<uint64_t>(image.width) * image.height * 4;
  std::vector<uint8_t> out;
  out.reserve(kFileHeader + kInfoHeader + pixelBytes);
  const auto put16 = [&](uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
  };
  const auto put32 = [&](uint32_t value) {
    put16(value & 0xFFFF);
    put16(value >> 16);
  };
  out.push_back('B');
  out.push_back('M');
  put32(static_cast<uint32_t>(kFileHeader + kInfoHeader + pixelBytes));
  put32(0);
  put32(kFileHeader + kInfoHeader);
  put32(kInfoHeader);
  put32(static_cast<uint32_t>(image.width));
  put32(static_cast<uint32_t>(-image.height));  // negative: the first row is the top
  put16(1);                                     // planes
  put16(32);                                    // bits per pixel
  put32(3);                                     // BI_BITFIELDS
  put32(static_cast<uint32_t>(pixelBytes));
  put32(2835);  // 72 dpi
  put32(2835);
  put32(0);
  put32(0);
  // Masks of the little-endian pixel word whose bytes are alpha, red, green,
  // blue in memory order.
  put32(0x0000FF00);                      // red
  put32(0x00FF0000);                      // green
  put32(0xFF000000);                      // blue
  put32(0x000000FF);                      // alpha
  put32(0x73524742);                      // 'sRGB'
  out.resize(kFileHeader + kInfoHeader);  // endpoints and gamma: unused
  static_assert(sizeof(Pixel8) == 4);
  const auto* pixels = reinterpret_cast<const uint8_t*>(image.pixels.data());
  out.insert(out.end(), pixels, pixels + pixelBytes);
  return out;
}

// The live view's frames: BMP bytes to a stream.
class BmpSink final : public app::FrameSink {
 public:
  explicit BmpSink(std::ostream& out) : out_(out) {}
  bool put(const app::FrameJob&, Image& frame, double) override {
    const std::vector<uint8_t> bytes = BmpBytes(frame);
    out_.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out_);
  }

 private:
  std::ostream& out_;
};

// Names the planner sees in place of files: the output is never written and
// the input is a layer a page uploaded.
const std::filesystem::path kUploadedLayer = "(the dropped image)";
// Numbered, so that a list of frames is refused by the frame count alone.
const std::filesystem::path kUnwrittenOutput = "frame_#.png";

class PreviewServer {
 public:
  explicit PreviewServer(Runtime& runtime) : runtime_(runtime), gate_(RenderGate::Limits{}) {
    std::ostringstream params;
    app::RunParams(runtime_, true, params);
    paramsJson_ = params.str();
    optionsJson_ = OptionsJson();
    presetsJson_ = PresetsJson();
    routes();
  }

  BoundedServer& http() { return server_; }
  void allowHosts(std::set<std::string> hosts) { allowedHosts_ = std::move(hosts); }

 private:
  // The render options that set parameters, by the parameter's list index,
  // and what else the page needs to build its controls.
  std::string OptionsJson() const {
    nlohmann::json list = nlohmann::json::array();
    for (const options::ParamOption& option : options::ParamOptions()) {
      const host::ParamInfo* param = options::FindParam(&runtime_, option.id);
      if (param == nullptr) continue;
      nlohmann::json names = nlohmann::json::array();
      std::string_view rest = option.names;
      while (!rest.empty()) {
        std::string_view name = rest.substr(0, rest.find(','));
        rest.remove_prefix(std::min(rest.size(), name.size() + 1));
        while (name.starts_with('-')) name.remove_prefix(1);
        names.push_back(name);
      }
      // What people read: the table's name (with a unit where the control
      // shows none), and the names the module's UI update shows as the
      // page shows them.
      nlohmann::json shownAs = {{param->name, options::UserNameWithUnit(*param)}};
      if (param->kind == kParamCheckbox) shownAs[param->label] = options::UserNameWithUnit(*param);
      if (const options::UserText* text = options::FindUserText(option.id);
          text && !text->altName.empty()) {
        shownAs[std::string(text->name)] = std::string(text->name);
        shownAs[std::string(text->altName)] = std::string(text->altName);
      }
      list.push_back({{"names", names},
                      {"parameter", param->index},
                      {"ui", TakenByUi(option.id)},
                      {"label", options::UserNameWithUnit(*param)},
                      {"description", options::UserDescription(*param)},
                      {"shownAs", shownAs}});
    }
    return nlohmann::json{{"params", list},
                          {"limits",
                           {{"maxSide", kMaxSide},
                            {"maxPixels", kMaxPixels},
                            {"maxUploadBytes", kMaxBodyBytes}}}}
               .dump(2) +
           "\n";
  }

  // The shipped presets, each as the query of its parameter values that
  // differ from the defaults, in option names and option syntax.
  std::string PresetsJson() const {
    nlohmann::json list = nlohmann::json::array();
    const auto options = options::ParamOptions();
    for (const app::ShippedPreset& shipped : app::ShippedPresets()) {
      host::ParamValues values = runtime_.defaults();
      try {
        app::ApplyPreset(runtime_, app::LoadPresetFile(shipped.file), values,
                         "--preset " + options::Quoted(shipped.name));
      } catch (const options::UsageError&) {
        continue;  // `mosset presets` says why
      }
      httplib::Params query;
      for (const options::ParamOption& option : options) {
        const host::ParamInfo* param = options::FindParam(&runtime_, option.id);
        if (param == nullptr || !options::HoldsValue(*param)) continue;
        std::string value = options::FormatValue(*param, values);
        if (value == options::FormatDefault(*param)) continue;
        if (param->kind == kParamPopup) value = options::ChoiceOptionWord(value);
        query.emplace(options::OptionWord(option), value);
      }
      list.push_back({{"name", shipped.name},
                      {"description", shipped.description},
                      {"query", httplib::detail::params_to_query_str(query)}});
    }
    return list.dump(2) + "\n";
  }

  void routes() {
    server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      const std::string host = Lower(req.get_header_value("Host"));
      if (allowedHosts_.count(host) == 0) {
        Refuse(res, 403,
               "the request is addressed to " + options::Quoted(host) +
                   ", not to this server; open the address the preview printed");
        return httplib::Server::HandlerResponse::Handled;
      }
      if (const std::string refusal = ForeignPage(req); !refusal.empty()) {
        Refuse(res, 403, refusal);
        return httplib::Server::HandlerResponse::Handled;
      }
      return httplib::Server::HandlerResponse::Unhandled;
    });
    std::size_t count = 0;
    const PageAsset* assets = PageAssets(count);
    for (std::size_t i = 0; i < count; ++i) {
      const PageAsset& asset = assets[i];
      server_.Get(
          std::string(asset.path), [asset](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(asset.body.data(), asset.body.size(), std::string(asset.contentType));
          });
    }
    server_.Get("/api/params", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(paramsJson_, kJson);
    });
    server_.Get("/api/options", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(optionsJson_, kJson);
    });
    server_.Get("/api/presets", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(presetsJson_, kJson);
    });
    server_.Get("/api/ui", Guarded([this](const httplib::Request& req, httplib::Response& res) {
                  ui(req, res);
                }));
    server_.Get("/api/render.png",
                Guarded([this](const httplib::Request& req, httplib::Response& res) {
                  render(req, res, FrameFormat::kPng);
                }));
    server_.Get("/api/render.bmp",
                Guarded([this](const httplib::Request& req, httplib::Response& res) {
                  render(req, res, FrameFormat::kBmp);
                }));
    server_.Get("/api/command", Guarded([this](const httplib::Request& req,
                                               httplib::Response& res) { command(req, res); }));
    server_.Get("/api/preset.json", Guarded([this](const httplib::Request& req,
                                                   httplib::Response& res) { preset(req, res); }));
    server_.Post("/api/layer", Guarded([this](const httplib::Request& req, httplib::Response& res) {
                   upload(req, res);
                 }));
    server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
      if (!res.body.empty()) return;
      if (res.status == 404) Refuse(res, 404, "no such page or interface");
      if (res.status == 413) {
        Refuse(res, 413,
               "the request body is larger than " + std::to_string(kMaxBodyBytes >> 20) + " MiB");
      }
    });
  }

  // Why a request that a page of another origin made is refused, or "": any
  // page the user visits could otherwise render frames here or replace the
  // layers. A browser names the requesting origin (Origin) on every request
  // but a plain GET of its own, and tells how it relates (Sec-Fetch-Site);
  // clients that are not browsers send neither. Another page of the same
  // site (another port of localhost) may only navigate to the page.
  std::string ForeignPage(const httplib::Request& req) const {
    if (req.has_header("Origin")) {
      const std::string origin = Lower(req.get_header_value("Origin"));
      if (!origin.starts_with("http://") || allowedHosts_.count(origin.substr(7)) == 0) {
        return "the request comes from a page of " + options::QuotedPrefix(origin) +
               ", not from this server's own; open the address the preview printed";
      }
    }
    const std::string site = Lower(req.get_header_value("Sec-Fetch-Site"));
    const bool navigation =
        req.method == "GET" && Lower(req.get_header_value("Sec-Fetch-Mode")) == "navigate";
    if (site == "cross-site" || (site == "same-site" && !navigation)) {
      return "the request comes from a page of another site (Sec-Fetch-Site: " +
             options::QuotedPrefix(site) + "); open the address the preview printed";
    }
    return "";
  }

  void ui(const httplib::Request& req, httplib::Response& res) {
    const app::UiOptions options = ParseUiQuery(req.params);
    std::ostringstream out, err;
    {
      const std::lock_guard lock(uiMutex_);
      app::RunUi(runtime_, options, out, err);
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(out.str(), kJson);
  }

  // The plan of the query's one frame and its input layer. The planner is
  // the command's, with a world that holds no files: the output is a name
  // that is never written, an uploaded layer stands for --input.
  struct Frame {
    app::RenderPlan plan;
    std::shared_ptr<const Image> layer;
  };
  Frame plan(RenderQuery query) {
    std::shared_ptr<const Image> layer;
    if (query.layer) {
      layer = layers_.find(*query.layer);
      if (!layer) {
        throw options::UsageError("layer: " + options::Quoted(*query.layer) +
                                  " is not loaded (any more); drop the image again");
      }
      query.options.input = kUploadedLayer;
    }
    query.options.output = kUnwrittenOutput;
    app::PlanFacts facts;
    facts.exists = [](const std::filesystem::path& path) { return path == kUploadedLayer; };
    facts.isFolder = [](const std::filesystem::path&) { return true; };
    facts.sameFile = [](const std::filesystem::path&, const std::filesystem::path&) {
      return false;
    };
    facts.environment = [](const std::string&) { return std::optional<std::string>(); };
    facts.loadPreset = [](const std::filesystem::path&) -> nlohmann::json {
      throw options::UsageError("--preset: not available here");
    };
    app::RenderPlan plan = app::PlanRender(runtime_, query.options, facts);
    if (plan.jobs.size() != 1) {
      throw options::UsageError("--frames: " + std::to_string(plan.jobs.size()) +
                                " frames given; the preview renders one at a time");
    }
    if (!layer) {
      const uint64_t pixels = static_cast<uint64_t>(plan.layerWidth) * plan.layerHeight;
      if (plan.layerWidth > kMaxSide || plan.layerHeight > kMaxSide || pixels > kMaxPixels) {
        throw options::UsageError(
            std::string(plan.layerWidth > kMaxSide || !query.options.height ? "--width"
                                                                            : "--height") +
            ": " + std::to_string(plan.layerWidth) + " x " + std::to_string(plan.layerHeight) +
            " is larger than the preview renders (at most " + std::to_string(kMaxSide) +
            " a side and " + std::to_string(kMaxPixels) + " pixels)");
      }
      layer = pictures_.get(plan.layerWidth, plan.layerHeight);
    }
    return {std::move(plan), std::move(layer)};
  }

  void render(const httplib::Request& req, httplib::Response& res, FrameFormat format) {
    const RenderQuery query = ParseRenderQuery(runtime_, req.params);
    Frame frame = plan(query);
    RenderGate::Slot slot;
    switch (gate_.enter(query.page, query.sequence, slot)) {
      case RenderGate::Outcome::kGranted:
        break;
      case RenderGate::Outcome::kDropped:
        return Dropped(res);
      case RenderGate::Outcome::kBusy:
        return Refuse(res, 503, "too many renders waiting; try again");
    }
    // A page that went away (closed, reloaded) while its request waited.
    if (BoundedServer::RequestAbandoned()) return Dropped(res);
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const app::FrameJob job = frame.plan.jobs.front();
    Image image = app::RenderJob(runtime_, frame.plan, job, *frame.layer);
    const auto rendered = Clock::now();
    // Nobody will draw it: spare the encoding.
    if (!slot.stillNewest() || BoundedServer::RequestAbandoned()) {
      return Dropped(res);
    }
    // Through a frame sink, as `mosset render -o -` writes its PNG.
    frame.plan.png.threads = 0;  // the bytes do not depend on it
    std::ostringstream bytes;
    const std::unique_ptr<app::FrameSink> sink =
        format == FrameFormat::kPng ? app::MakePngStreamSink(bytes, frame.plan.png, nullptr)
                                    : std::make_unique<BmpSink>(bytes);
    sink->put(job, image, 0.0);
    const auto encoded = Clock::now();
    const auto ms = [](auto duration) {
      return options::FormatDecimal(std::chrono::duration<double, std::milli>(duration).count(), 2);
    };
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Render-Ms", ms(rendered - start));
    res.set_header("X-Encode-Ms", ms(encoded - rendered));
    res.set_content(std::move(bytes).str(),
                    format == FrameFormat::kPng ? "image/png" : "image/bmp");
  }

  // What `mosset command HOST` prints for the query's values: `host` and
  // `output` (-o) are the verb's, `input` names the dropped image's file,
  // whose size is the `layer`'s.
  void command(const httplib::Request& req, httplib::Response& res) {
    Query rest;
    std::optional<std::string> hostName, output, input;
    for (const auto& [key, value] : req.params) {
      if (key == "host") {
        hostName = value;
      } else if (key == "output") {
        output = value;
      } else if (key == "input") {
        input = value;
      } else {
        rest.emplace(key, value);
      }
    }
    std::string hosts;
    for (const std::string_view name : app::CommandHostNames()) {
      hosts += (hosts.empty() ? "" : ", ") + std::string(name);
    }
    if (!hostName) throw options::UsageError("host: give one of " + hosts);
    const auto host = app::ParseCommandHost(*hostName);
    if (!host)
      throw options::UsageError(options::Quoted(*hostName) + " is not a host; give " + hosts);
    RenderQuery query = ParseRenderQuery(runtime_, rest);
    std::shared_ptr<const Image> layer;
    if (query.layer) {
      layer = layers_.find(*query.layer);
      if (!layer) {
        throw options::UsageError("layer: " + options::Quoted(*query.layer) +
                                  " is not loaded (any more); drop the image again");
      }
      if (!input) throw options::UsageError("input: name the file of the layer");
    } else if (input) {
      throw options::UsageError("input: the preview reads no files; drop the image for a layer");
    }
    query.options.input = input;
    query.options.output = output;
    // The command names files on the user's machine: the folders are
    // theirs, and the only file that exists is the input.
    app::PlanFacts facts;
    facts.exists = [&](const std::filesystem::path& path) { return input && path == *input; };
    facts.isFolder = [](const std::filesystem::path&) { return true; };
    facts.sameFile = [](const std::filesystem::path& a, const std::filesystem::path& b) {
      return a.lexically_normal() == b.lexically_normal();
    };
    facts.environment = [](const std::string&) { return std::optional<std::string>(); };
    facts.loadPreset = [](const std::filesystem::path&) -> nlohmann::json {
      throw options::UsageError("--preset: not available here");
    };
    facts.identify = [](const std::filesystem::path& path) {
      return app::FileIdentity{path.lexically_normal(), std::nullopt};
    };
    facts.inode = [](const std::filesystem::path&) {
      return std::optional<app::FileIdentity::Inode>();
    };
    facts.cannotWrite = [](const std::filesystem::path&) { return std::optional<std::string>(); };
    facts.imageSize = [&](const std::filesystem::path&, imaging::Orientation,
                          const imaging::DecodeLimits&) {
      return imaging::ImageSize{layer->width, layer->height};
    };
    const app::HostCommand built = app::BuildHostCommand(runtime_, *host, query.options, facts);
    std::string notes;
    for (const std::string& note : built.notes) notes += (notes.empty() ? "" : " | ") + note;
    res.set_header("Cache-Control", "no-store");
    if (!notes.empty()) res.set_header("X-Notes", notes);
    res.set_content(built.line + "\n", kText);
  }

  void preset(const httplib::Request& req, httplib::Response& res) {
    const Frame frame = plan(ParseRenderQuery(runtime_, req.params));
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", "attachment; filename=\"mosset-preset.json\"");
    res.set_content(app::PresetText(app::MakePreset(runtime_, frame.plan.values)), kJson);
  }

  void upload(const httplib::Request& req, httplib::Response& res) {
    imaging::DecodeLimits limits;
    limits.maxWidth = kMaxSide;
    limits.maxHeight = kMaxSide;
    limits.maxPixels = kMaxPixels;
    const auto* bytes = reinterpret_cast<const uint8_t*>(req.body.data());
    Image image;
    try {
      // Turned upright and into sRGB, as --input is by default.
      image = imaging::DecodeImage({bytes, req.body.size()}, "the dropped image", limits,
                                   imaging::Orientation::kUpright, imaging::InputColour::kToSrgb);
    } catch (const imaging::ImageError& error) {
      throw options::UsageError(std::string("--input: ") + error.what());
    }
    const int32_t width = image.width, height = image.height;
    const std::string id = layers_.add(std::move(image));
    res.set_content(
        nlohmann::json{{"layer", id}, {"width", width}, {"height", height}}.dump() + "\n", kJson);
  }

  Runtime& runtime_;
  BoundedServer server_{HttpLimits()};
  std::set<std::string> allowedHosts_;
  std::string paramsJson_, optionsJson_, presetsJson_;
  std::mutex uiMutex_;  // UI updates one at a time, as a host's panel sends them
  RenderGate gate_;
  LayerStore layers_;
  PictureCache pictures_;
};

// The desktop's browser on the page, if there is one; not waited for.
void OpenBrowser(const std::string& url, std::ostream& err) {
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int failed =
      posix_spawnp(&pid, "xdg-open", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) {
    err << "mosset: --open: cannot start xdg-open (" << std::strerror(failed)
        << "); open the address yourself\n";
    return;
  }
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

}  // namespace

int RunPreview(Runtime& runtime, const PreviewOptions& options, std::ostream& out,
               std::ostream& err) {
  PreviewServer preview(runtime);
  BoundedServer& server = preview.http();
  // Headers and body go out in separate writes; with Nagle the body would
  // wait for the delayed acknowledgement of the headers (40 ms).
  server.set_tcp_nodelay(true);
  // The library's default adds SO_REUSEPORT, which would let a second
  // preview share a port that is in use and take half its requests.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });

  if (options.port < 0 || options.port > 65535) {
    throw options::UsageError("--port: " + std::to_string(options.port) + " is outside 0 to 65535");
  }
  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.bind);
  } else if (!server.bind_to_port(options.bind, port)) {
    port = -1;
  }
  if (port <= 0) {
    err << "mosset: cannot listen on " << HostWithPort(options.bind, options.port)
        << " (in use, or not an address of this machine); --port picks another port\n";
    return options::kExitFailure;
  }
  preview.allowHosts(AllowedHosts(options.bind, port));

  const std::string shownHost =
      options.bind == "0.0.0.0" || options.bind == "::" ? "127.0.0.1" : options.bind;
  const std::string url = "http://" + HostWithPort(shownHost, port) + "/";
  if (options.bindGiven && !IsLoopback(options.bind)) {
    err << "mosset: warning: listening on " << HostWithPort(options.bind, port)
        << ": anyone who can reach this address can use the renderer\n";
  }
  out << "Mosset preview at " << url << "  (Ctrl-C stops)" << std::endl;

  const app::InterruptGuard interruptGuard;
  std::atomic<bool> stopped = false;
  std::thread watcher([&] {
    while (!stopped.load()) {
      if (app::InterruptGuard::requested() != 0) {
        server.halt();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  if (options.open) OpenBrowser(url, err);
  const bool listened = server.serve();
  stopped = true;
  watcher.join();
  if (app::InterruptGuard::requested() != 0) return options::kExitSuccess;
  if (!listened) {
    err << "mosset: the preview server stopped unexpectedly\n";
    return options::kExitFailure;
  }
  return options::kExitSuccess;
}

}  // namespace mosset::preview
