// The HTTP interface of `mosset preview`, run as a process and asked by a
// client, against `mosset render`, `params` and `ui` run on the same options.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "cli_runner.h"
#include "mosset/imaging/imaging.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

using Options = std::vector<std::pair<std::string, std::string>>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The port a `preview --port 0` prints, or 0 when it printed none in time.
int WaitForPort(const RunningMosset& server) {
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    const std::string out = ReadFile(server.outFile);
    const auto at = out.find("http://127.0.0.1:");
    if (at != std::string::npos && out.find('/', at + 17) != std::string::npos) {
      return std::stoi(out.substr(at + 17));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// A client that writes raw bytes, for what well-behaved clients never send.
class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }
  // False once the server has answered, closed or reset, or takes no more
  // bytes for two seconds.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      if (answered()) return false;
      pollfd polled{fd_, POLLOUT, 0};
      if (::poll(&polled, 1, 2000) <= 0) return false;
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN) return false;
      if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }
  // Sends `bytes` and closes in one go: the server sees the end of the
  // connection as soon as the request, not some time after it.
  bool sendAndHangUp(std::string_view bytes) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on);
    const bool sent = send(bytes);
    close();
    return sent;
  }
  // Whether the server has sent something (or closed).
  bool answered() const {
    pollfd polled{fd_, POLLIN, 0};
    return ::poll(&polled, 1, 0) > 0;
  }
  // What the server sends until it closes the connection, or `wait` passes.
  std::string receive(std::chrono::milliseconds wait = 10s) {
    std::string received;
    const auto deadline = Clock::now() + wait;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd polled{fd_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&polled, 1, static_cast<int>(left.count())) <= 0) {
        return received;
      }
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        closedByServer_ = true;
        return received;
      }
      received.append(buffer, static_cast<std::size_t>(got));
    }
  }
  bool closedByServer() const { return closedByServer_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
  bool connected_ = false;
  bool closedByServer_ = false;
};

// The status of a raw response, or 0.
int StatusOf(const std::string& response) {
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::stoi(response.substr(9, 3));
}

std::string BodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if ((lead >= 0x80 && lead < 0xC2) || lead > 0xF4 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

// One server for the whole suite; each test asks it over its own client.
class PreviewHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    server_ = StartMosset({"preview", "--port", "0"}, folder_->path());
    port_ = WaitForPort(server_);
  }
  static void TearDownTestSuite() {
    ::kill(server_.pid, SIGINT);
    const RunResult result = WaitForMosset(server_);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.err, "");  // nothing but the address, and that on stdout
    delete folder_;
  }
  void SetUp() override { ASSERT_NE(port_, 0) << "the preview did not print its address"; }

  static std::string Host() { return "127.0.0.1:" + std::to_string(port_); }
  static httplib::Client Client() {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(std::chrono::seconds(120));
    return client;
  }
  static std::string Path(const std::string& route, const Options& options) {
    std::string path = route;
    for (std::size_t i = 0; i < options.size(); ++i) {
      path += (i == 0 ? "?" : "&") + options[i].first + "=" +
              httplib::detail::encode_query_param(options[i].second);
    }
    return path;
  }
  static httplib::Result Get(const std::string& route, const Options& options = {},
                             const httplib::Headers& headers = {}) {
    return Client().Get(Path(route, options), headers);
  }
  // The same options on the command line; a value "" is a switch alone.
  static std::vector<std::string> Args(const Options& options) {
    std::vector<std::string> args;
    for (const auto& [key, value] : options) {
      args.push_back("--" + key);
      if (!value.empty()) args.push_back(value);
    }
    return args;
  }
  std::string Render(const Options& options, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"render", "-q"};
    for (std::string& arg : Args(options)) args.push_back(std::move(arg));
    for (std::string& arg : extra) args.push_back(std::move(arg));
    args.insert(args.end(), {"-o", "expected.png"});
    const RunResult result = RunMosset(args, scratch_.path());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return ReadFile(scratch_ / "expected.png");
  }

  static ScratchFolder* folder_;
  static RunningMosset server_;
  static int port_;
  ScratchFolder scratch_;
};

ScratchFolder* PreviewHttp::folder_ = nullptr;
RunningMosset PreviewHttp::server_;
int PreviewHttp::port_ = 0;

TEST_F(PreviewHttp, RenderPngHoldsTheBytesRenderWrites) {
  const std::vector<Options> cases = {
      {{"width", "64"}, {"height", "40"}},
      {{"pattern", "plates"},
       {"tiling", "on"},
       {"cells-horizontal", "3"},
       {"size", "20"},
       {"width", "120"},
       {"height", "80"}},
      {{"pattern", "Tubular"},
       {"quality", "draft"},
       {"downsample", "1/2"},
       {"width", "96"},
       {"height", "64"}},
      {{"pattern", "Crystals HQ"},
       {"loop", "12"},
       {"frames", "5"},
       {"seed", "7"},
       {"width", "80"},
       {"height", "48"}},
      {{"evolution-speed", "45"},
       {"fps", "24"},
       {"frames", "3"},
       {"invert", ""},
       {"png-compression", "9"},
       {"width", "64"},
       {"height", "64"}},
      {{"pattern", "crystallize"},
       {"sharpness", "250"},
       {"offset", "10.5,20"},
       {"overflow", "wrap-back"},
       {"disperse", "0.3"},
       {"width", "72"},
       {"height", "40"}},
  };
  for (const Options& options : cases) {
    const auto response = Get("/api/render.png", options);
    ASSERT_TRUE(response) << Path("/api/render.png", options);
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(response->get_header_value("Content-Type"), "image/png");
    EXPECT_TRUE(response->body == Render(options)) << Path("/api/render.png", options);
  }
}

TEST_F(PreviewHttp, LiveBmpHoldsTheSamePixels) {
  const Options options = {{"pattern", "mixed-crystals"}, {"width", "33"}, {"height", "21"}};
  const auto response = Get("/api/render.bmp", options);
  ASSERT_TRUE(response);
  ASSERT_EQ(response->status, 200) << response->body;
  const std::string& bmp = response->body;
  const std::string png = Render(options);
  const host::Image expected =
      imaging::DecodeImage({reinterpret_cast<const uint8_t*>(png.data()), png.size()}, "png");
  // 14 + 108 header bytes, then top-down rows of alpha, red, green, blue.
  ASSERT_EQ(bmp.size(), 122 + 33 * 21 * 4);
  ASSERT_EQ(bmp.substr(0, 2), "BM");
  host::Image shown(33, 21);
  std::memcpy(shown.pixels.data(), bmp.data() + 122, shown.pixels.size() * 4);
  EXPECT_TRUE(SamePixels(shown, expected));
}

TEST_F(PreviewHttp, ParamsUiAndPresetAreWhatTheCommandWrites) {
  EXPECT_EQ(Get("/api/params")->body, RunMosset({"params", "--json"}, scratch_.path()).out);

  const Options ui = {{"pattern", "plates"}, {"tiling", "on"}, {"cycle-evolution", "off"}};
  std::vector<std::string> uiArgs = {"ui", "--json"};
  for (std::string& arg : Args(ui)) uiArgs.push_back(std::move(arg));
  EXPECT_EQ(Get("/api/ui", ui)->body, RunMosset(uiArgs, scratch_.path()).out);

  // The evolution of frame 9 is not the preset's: it keeps the start.
  const Options preset = {{"pattern", "pillow"}, {"size", "90"},  {"evolution", "30"},
                          {"invert", "on"},      {"frames", "9"}, {"evolution-speed", "10"}};
  const auto response = Get("/api/preset.json", preset);
  Render(preset, {"--save-preset", "saved.json"});
  EXPECT_EQ(response->body, ReadFile(scratch_ / "saved.json"));
}

TEST_F(PreviewHttp, ShippedPresetsAreQueriesOfTheirValues) {
  const auto response = Get("/api/presets");
  ASSERT_TRUE(response);
  const auto presets = nlohmann::json::parse(response->body);
  std::istringstream listed(RunMosset({"presets"}, scratch_.path()).out);
  std::vector<std::string> names;
  for (std::string line; std::getline(listed, line);)
    names.push_back(line.substr(0, line.find(' ')));
  ASSERT_EQ(presets.size(), names.size()) << response->body;
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const std::string name = presets[i]["name"];
    EXPECT_EQ(name, names[i]);
    EXPECT_FALSE(presets[i]["description"].get<std::string>().empty()) << name;
    // The query alone is the preset: the same frame as --preset NAME.
    const std::string path =
        "/api/render.png?" + presets[i]["query"].get<std::string>() + "&width=96&height=54";
    const auto frame = Client().Get(path);
    ASSERT_TRUE(frame) << path;
    EXPECT_EQ(frame->status, 200) << path << ": " << frame->body;
    EXPECT_TRUE(frame->body == Render({{"preset", name}, {"width", "96"}, {"height", "54"}}))
        << path;
  }
}

TEST_F(PreviewHttp, RefusalsCarryTheCommandsOneLineMessage) {
  // Options that `mosset render` refuses the same way.
  const std::vector<Options> sameAsCommand = {
      {{"size", "5000"}},
      {{"pattern", "nope"}},
      {{"width", "0"}},
      {{"fps", "0"}},
      {{"loop", "10"}, {"evolution-speed", "4"}},
      {{"offset", "1"}},
      {{"quality", "best"}},
  };
  for (const Options& options : sameAsCommand) {
    const auto response = Get("/api/render.png", options);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    std::vector<std::string> args = {"render"};
    for (std::string& arg : Args(options)) args.push_back(std::move(arg));
    args.insert(args.end(), {"-o", "x.png"});
    const RunResult cli = RunMosset(args, scratch_.path());
    ASSERT_EQ(cli.exitStatus, 2);
    EXPECT_EQ(response->body, cli.errorLines().at(0) + "\n");
  }

  // What names a file or the server's own business is refused before any
  // file is looked at.
  imaging::SavePng(scratch_ / "in.png", host::Image(4, 4));
  const struct {
    Options options;
    std::string message;
  } refused[] = {
      {{{"input", (scratch_ / "in.png").string()}}, "mosset: --input: not available here"},
      {{{"output", (scratch_ / "out.png").string()}}, "mosset: --output: not available here"},
      {{{"save-preset", (scratch_ / "p.json").string()}}, "mosset: --save-preset: not available"},
      {{{"threads", "2"}}, "mosset: --threads: not available here"},
      {{{"frames", "0-3"}}, "mosset: --frames: 4 frames given"},
      {{{"colour", "red"}}, "mosset: unknown option --colour"},
      {{{"width", "8193"}, {"height", "8"}}, "mosset: --width: 8193 x 8 is larger than"},
      {{{"width", "5000"}, {"height", "5000"}}, "mosset: --height: 5000 x 5000 is larger than"},
      {{{"layer", "L999"}}, "mosset: layer: \"L999\" is not loaded"},
      {{{"page", "p"}, {"seq", "x"}}, "mosset: seq: \"x\" is not a request number"},
  };
  for (const auto& [options, message] : refused) {
    const auto response = Get("/api/render.png", options);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400);
    EXPECT_TRUE(response->body.starts_with(message)) << response->body;
    EXPECT_EQ(response->body.find('\n'), response->body.size() - 1) << response->body;
  }
  EXPECT_EQ(scratch_.entries(), std::set<std::string>{"in.png"});

  const auto ui = Get("/api/ui", {{"pattern", "nope"}});
  EXPECT_EQ(ui->status, 400);
  EXPECT_EQ(ui->body,
            RunMosset({"ui", "--pattern", "nope"}, scratch_.path()).errorLines().at(0) + "\n");
}

TEST_F(PreviewHttp, OnlyItsOwnAddressAndPortAreServed) {
  const std::string port = std::to_string(port_);
  const struct {
    std::string host;
    int status;
  } cases[] = {
      {"127.0.0.1:" + port, 200},       {"localhost:" + port, 200},
      {"LOCALHOST:" + port, 200},       {"attacker.example:" + port, 403},
      {"attacker.example", 403},        {"127.0.0.1", 403},
      {"127.0.0.1:" + port + "0", 403}, {"127.0.0.1.attacker.example:" + port, 403},
  };
  for (const auto& [host, status] : cases) {
    for (const char* route : {"/", "/api/params", "/api/render.png?width=8&height=8"}) {
      const auto response = Client().Get(route, {{"Host", host}});
      ASSERT_TRUE(response);
      EXPECT_EQ(response->status, status) << host << " " << route;
    }
  }
}

TEST_F(PreviewHttp, OnlyTheNewestRequestOfAPageIsRendered) {
  // Frames large enough that each is still rendering when the next comes.
  const auto request = [](int sequence) {
    return std::async(std::launch::async, [sequence] {
      const auto response = Get("/api/render.bmp", {{"pattern", "tubular"},
                                                    {"width", "4096"},
                                                    {"height", "4096"},
                                                    {"page", "stale-test"},
                                                    {"seq", std::to_string(sequence)}});
      return response ? response->status : -1;
    });
  };
  auto first = request(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto second = request(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto third = request(3);
  // Dropped while waiting behind the first, or superseded while rendering.
  EXPECT_EQ(second.get(), 204);
  EXPECT_EQ(third.get(), 200);
  const int firstStatus = first.get();
  EXPECT_TRUE(firstStatus == 200 || firstStatus == 204) << firstStatus;
  // Arriving after a newer one: dropped at once.
  EXPECT_EQ(Get("/api/render.bmp",
                {{"width", "8"}, {"height", "8"}, {"page", "stale-test"}, {"seq", "2"}})
                ->status,
            204);
  // Another page is not affected.
  EXPECT_EQ(
      Get("/api/render.bmp", {{"width", "8"}, {"height", "8"}, {"page", "other"}, {"seq", "1"}})
          ->status,
      200);
}

TEST_F(PreviewHttp, AnUploadedLayerIsDecodedAsInputWouldBe) {
  host::Image input(40, 24);
  for (int32_t y = 0; y < input.height; ++y) {
    for (int32_t x = 0; x < input.width; ++x) {
      input.at(x, y) =
          imaging::MakePixel(static_cast<uint8_t>(x * 6), static_cast<uint8_t>(y * 10), 90);
    }
  }
  imaging::SavePng(scratch_ / "layer.png", input);
  const auto upload =
      Client().Post("/api/layer", ReadFile(scratch_ / "layer.png"), "application/octet-stream");
  ASSERT_TRUE(upload);
  ASSERT_EQ(upload->status, 200) << upload->body;
  const auto layer = nlohmann::json::parse(upload->body);
  EXPECT_EQ(layer["width"], 40);
  EXPECT_EQ(layer["height"], 24);

  const Options options = {{"pattern", "crystallize"}, {"size", "9"}};
  Options withLayer = options;
  withLayer.emplace_back("layer", layer["layer"].get<std::string>());
  const auto response = Get("/api/render.png", withLayer);
  ASSERT_EQ(response->status, 200) << response->body;
  EXPECT_TRUE(response->body == Render(options, {"--input", "layer.png"}));

  // A file tagged with a gamma is turned into sRGB first, as --input turns it.
  const auto convert = cli::testing::FindOnPath("convert");
  ASSERT_TRUE(convert) << "ImageMagick's convert is needed";
  ASSERT_EQ(cli::testing::RunProgram(*convert,
                                     {"layer.png", "-set", "gamma", "0.7", "-define",
                                      "png:include-chunk=gAMA,cHRM", "tagged.png"},
                                     scratch_.path())
                .exitStatus,
            0);
  const auto tagged =
      Client().Post("/api/layer", ReadFile(scratch_ / "tagged.png"), "application/octet-stream");
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->status, 200) << tagged->body;
  Options withTagged = options;
  withTagged.emplace_back("layer", nlohmann::json::parse(tagged->body)["layer"].get<std::string>());
  const std::string taggedFrame = Get("/api/render.png", withTagged)->body;
  EXPECT_TRUE(taggedFrame == Render(options, {"--input", "tagged.png"}));
  EXPECT_FALSE(taggedFrame == Render(options, {"--input", "tagged.png", "--input-colour", "asis"}));

  withLayer.emplace_back("width", "10");
  EXPECT_EQ(
      Get("/api/render.png", withLayer)->body,
      RunMosset({"render", "--input", "layer.png", "--width", "10", "-o", "x.png"}, scratch_.path())
              .errorLines()
              .at(0) +
          "\n");

  const auto corrupt = Client().Post("/api/layer", "\x89PNG\r\n\x1a\nnot really", "image/png");
  EXPECT_EQ(corrupt->status, 400);
  EXPECT_TRUE(corrupt->body.starts_with("mosset: --input: ")) << corrupt->body;

  const auto huge = Client().Post("/api/layer", std::string((32 << 20) + 1, 'x'), "image/png");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);
}

TEST_F(PreviewHttp, CommandIsWhatMossetCommandPrints) {
  // The layer's file as the user has it, and the same image dropped.
  host::Image input(120, 72);
  for (int32_t y = 0; y < input.height; ++y) {
    for (int32_t x = 0; x < input.width; ++x) {
      input.at(x, y) = imaging::MakePixel(static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y), 40);
    }
  }
  imaging::SavePng(scratch_ / "my photo.png", input);
  const auto upload =
      Client().Post("/api/layer", ReadFile(scratch_ / "my photo.png"), "application/octet-stream");
  ASSERT_EQ(upload->status, 200) << upload->body;
  const std::string layer = nlohmann::json::parse(upload->body)["layer"];

  struct Case {
    std::string host;
    Options options;  // render options and output, as the page sends them
    bool withLayer = false;
  };
  const Case cases[] = {
      {"ffmpeg",
       {{"pattern", "plates-hq"},
        {"size", "37.5"},
        {"width", "1000"},
        {"height", "400"},
        {"frames", "0-59"},
        {"evolution-speed", "90"},
        {"output", "clip.mp4"}}},
      {"melt", {{"loop", "24"}, {"frames", "0-23"}, {"output", "loop_####.png"}}},
      {"gst", {{"invert", "on"}, {"seed", "7"}, {"frames", "3"}, {"output", "frame.png"}}},
      {"melt", {{"pattern", "crystallize"}, {"output", "mosaic.png"}}, true},
  };
  for (const Case& c : cases) {
    Options query = {{"host", c.host}};
    std::vector<std::string> args = {"command", c.host};
    for (const auto& [key, value] : c.options) {
      query.emplace_back(key, value);
      args.insert(args.end(), {key == "output" ? "-o" : "--" + key, value});
    }
    if (c.withLayer) {
      query.insert(query.end(), {{"layer", layer}, {"input", "my photo.png"}});
      args.insert(args.end(), {"--input", "my photo.png"});
    }
    const RunResult expected = RunMosset(args, scratch_.path());
    ASSERT_EQ(expected.exitStatus, 0) << expected.err;
    const auto response = Get("/api/command", query);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200) << response->body;
    EXPECT_EQ(response->body, expected.out) << Path("/api/command", query);
  }
}

TEST_F(PreviewHttp, CommandRefusesWhatTheVerbRefusesAndLayersWithoutAName) {
  imaging::SavePng(scratch_ / "layer.png", host::Image(16, 8));
  const auto upload =
      Client().Post("/api/layer", ReadFile(scratch_ / "layer.png"), "application/octet-stream");
  ASSERT_EQ(upload->status, 200) << upload->body;
  const std::string layer = nlohmann::json::parse(upload->body)["layer"];
  struct Refusal {
    Options query;
    std::string messagePart;
  };
  const Refusal refusals[] = {
      {{{"output", "a.png"}}, "host: give one of ffmpeg, melt, gst"},
      {{{"host", "vlc"}, {"output", "a.png"}}, "\"vlc\" is not a host"},
      {{{"host", "melt"}, {"size", "1"}, {"output", "a.png"}}, "--size"},
      {{{"host", "melt"}, {"input", "x.png"}, {"output", "a.png"}}, "input:"},
      {{{"host", "melt"}, {"layer", "L0"}, {"input", "x.png"}, {"output", "a.png"}}, "layer:"},
      {{{"host", "melt"}, {"layer", layer}, {"output", "a.png"}}, "input:"},
  };
  for (const Refusal& refusal : refusals) {
    const auto response = Get("/api/command", refusal.query);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 400) << Path("/api/command", refusal.query);
    EXPECT_NE(response->body.find(refusal.messagePart), std::string::npos) << response->body;
  }
}

// A head of two header lines and `lines` more of `lineBytes` bytes each,
// without its end.
std::string HeadLines(const std::string& host, std::size_t lines, std::size_t lineBytes) {
  std::string head = "GET /api/params HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n";
  for (std::size_t i = 0; i < lines; ++i) {
    const std::string name = "X-Filler-" + std::to_string(i) + ": ";
    head += name + std::string(lineBytes > name.size() + 2 ? lineBytes - name.size() - 2 : 1, 'a') +
            "\r\n";
  }
  return head;
}

TEST_F(PreviewHttp, HeadsOfBoundedSizeAreServedAndLongerOnesRefused) {
  // A browser's head is well within the bounds; the endless ones are cut off
  // (431, and the connection closed) long before they end.
  const struct {
    const char* what;
    std::string head;  // sent, then the blank line if the server still takes bytes
    int status;
  } cases[] = {
      {"100 header lines", HeadLines(Host(), 98, 60), 200},
      {"60 KiB of headers", HeadLines(Host(), 30, 2000), 200},
      {"101 header lines", HeadLines(Host(), 99, 20), 431},
      {"header lines without end", HeadLines(Host(), 200000, 30), 431},
      {"one header line without end", HeadLines(Host(), 1, 4 << 20), 431},
  };
  for (const auto& [what, head, status] : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.connected());
    if (connection.send(head)) connection.send("\r\n");
    const std::string response = connection.receive();
    EXPECT_EQ(StatusOf(response), status) << what << ": " << response.substr(0, 200);
    if (status == 431) {
      EXPECT_TRUE(connection.closedByServer()) << what;
      EXPECT_TRUE(BodyOf(response).starts_with("mosset: the request's headers are larger than"))
          << response;
    }
  }
  // The server is still there for everybody else.
  EXPECT_EQ(Get("/api/params")->status, 200);
}

TEST_F(PreviewHttp, SlowClientsDoNotStarveTheOthersAndAreCutOff) {
  // Twenty clients that send one header line a second, more than there are
  // workers, and would go on for longer than a head may take.
  std::vector<std::unique_ptr<RawConnection>> slow;
  for (int i = 0; i < 20; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
    ASSERT_TRUE(slow.back()->send("GET /api/params HTTP/1.1\r\nHost: " + Host() + "\r\n"));
  }
  std::vector<std::string> answers(slow.size());
  std::thread trickle([&] {
    const auto waiting = [&] {
      return std::any_of(answers.begin(), answers.end(), [](const auto& a) { return a.empty(); });
    };
    for (int second = 0; second < 15 && waiting(); ++second) {
      for (std::size_t i = 0; i < slow.size(); ++i) {
        if (answers[i].empty() && !slow[i]->send("X-Line-" + std::to_string(second) + ": 1\r\n")) {
          answers[i] = slow[i]->receive(2s);
          if (answers[i].empty()) answers[i] = "(closed without an answer)";
        }
      }
      std::this_thread::sleep_for(1s);
    }
  });
  // Meanwhile others are answered at once, not after the slow ones.
  for (int i = 0; i < 5; ++i) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(3s);
    const auto response = client.Get("/api/render.png?width=16&height=16");
    ASSERT_TRUE(response) << "request " << i << " was not answered while slow clients wait";
    EXPECT_EQ(response->status, 200);
  }
  trickle.join();
  for (const std::string& answer : answers) {
    EXPECT_EQ(StatusOf(answer), 408) << answer;
    EXPECT_TRUE(BodyOf(answer).starts_with("mosset: the request's headers did not arrive within"))
        << answer;
  }
}

TEST_F(PreviewHttp, BodyLengthsAreCheckedBeforeTheBodyIsRead) {
  const auto post = [&](const std::string& headers) {
    return "POST /api/layer HTTP/1.1\r\nHost: " + Host() + "\r\n" + headers + "\r\n";
  };
  const struct {
    std::string request;
    int status;
    std::string message;
  } cases[] = {
      {post("Content-Length: -1\r\n"), 400, "mosset: Content-Length: \"-1\" is not a byte count\n"},
      {post("Content-Length: +5\r\n") + "abcde", 400,
       "mosset: Content-Length: \"+5\" is not a byte count\n"},
      {post("Content-Length: 5\r\nContent-Length: 6\r\n") + "abcdef", 400,
       "mosset: Content-Length: given twice with different values\n"},
      {post("Content-Length: 99999999999999999999999\r\n"), 413,
       "mosset: the request body is larger than 32 MiB\n"},
      // Announced, and refused before a byte of it is sent.
      {post("Content-Length: 33554433\r\n"), 413,
       "mosset: the request body is larger than 32 MiB\n"},
      // A chunked body would pass the size limit.
      {post("Transfer-Encoding: chunked\r\n") + "5\r\nabcde\r\n0\r\n\r\n", 411,
       "mosset: Transfer-Encoding: not accepted; send the body with a Content-Length\n"},
  };
  for (const auto& [request, status, message] : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send(request));
    const std::string response = connection.receive();
    EXPECT_EQ(StatusOf(response), status) << request << response;
    EXPECT_EQ(BodyOf(response), message) << request;
  }
}

TEST_F(PreviewHttp, PagesOfOtherOriginsAreRefused) {
  const std::string own = "http://" + Host();
  const struct {
    httplib::Headers headers;
    int status;
  } cases[] = {
      {{}, 200},  // a script
      {{{"Origin", own}}, 200},
      {{{"Origin", "http://localhost:" + std::to_string(port_)}}, 200},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Mode", "cors"}}, 200},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Mode", "navigate"}}, 200},
      {{{"Origin", "http://attacker.example"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Origin", own + ".attacker.example"}}, 403},
      {{{"Origin", "https://" + Host()}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Mode", "navigate"}}, 403},
      // Another port of localhost is the same site, not the same origin.
      {{{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "no-cors"}}, 403},
  };
  imaging::SavePng(scratch_ / "layer.png", host::Image(4, 4));
  const std::string png = ReadFile(scratch_ / "layer.png");
  for (const auto& [headers, status] : cases) {
    const std::string shown =
        headers.empty() ? "no headers" : headers.begin()->first + ": " + headers.begin()->second;
    const auto render = Get("/api/render.png", {{"width", "8"}, {"height", "8"}}, headers);
    ASSERT_TRUE(render);
    EXPECT_EQ(render->status, status) << shown;
    const auto upload = Client().Post("/api/layer", headers, png, "image/png");
    ASSERT_TRUE(upload);
    EXPECT_EQ(upload->status, status) << shown;
    if (status == 403) {
      EXPECT_TRUE(render->body.starts_with("mosset: the request comes from a page of"))
          << render->body;
    }
  }
  // The page itself may be opened from another page of the same site.
  EXPECT_EQ(Get("/", {}, {{"Sec-Fetch-Site", "same-site"}, {"Sec-Fetch-Mode", "navigate"}})->status,
            200);
}

TEST_F(PreviewHttp, LayerIdsCannotBeGuessed) {
  imaging::SavePng(scratch_ / "layer.png", host::Image(4, 4));
  const std::string png = ReadFile(scratch_ / "layer.png");
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    const auto upload = Client().Post("/api/layer", png, "image/png");
    ASSERT_EQ(upload->status, 200);
    const std::string id = nlohmann::json::parse(upload->body)["layer"];
    // 128 bits, not a count.
    EXPECT_GE(id.size(), 33u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 1), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  for (const char* guess : {"L1", "L2", "L3"}) {
    EXPECT_EQ(Get("/api/render.png", {{"layer", guess}, {"pattern", "crystallize"}})->status, 400);
  }
}

TEST_F(PreviewHttp, RefusalsAreOneLineOfValidText) {
  // What a request brings in is echoed escaped: text/plain says UTF-8.
  const struct {
    std::string target;
    std::string host;
    int status;
    std::string message;
  } cases[] = {
      {"/api/render.png?%FF%FE=1", Host(), 400, "mosset: unknown option --\\xFF\\xFE\n"},
      {"/api/render.png?a%0Ab=1", Host(), 400, "mosset: unknown option --a\\x0Ab\n"},
      {"/api/render.png?pattern=%C0%AF", Host(), 400, "mosset: --pattern: \"\\xC0\\xAF\""},
      {"/api/render.png?pattern=%E2%82", Host(), 400, "mosset: --pattern: \"\\xE2\\x82\""},
      {"/api/ui?%ED%A0%80=1", Host(), 400, "mosset: unknown option --\\xED\\xA0\\x80\n"},
      {"/", "\xFF" + Host(), 403, "mosset: the request is addressed to \"\\xFF"},
  };
  for (const auto& [target, host, status, message] : cases) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.send("GET " + target + " HTTP/1.1\r\nHost: " + host +
                                "\r\nConnection: close\r\n\r\n"));
    const std::string response = connection.receive();
    EXPECT_EQ(StatusOf(response), status) << target;
    const std::string body = BodyOf(response);
    EXPECT_TRUE(body.starts_with(message)) << target << ": " << body;
    EXPECT_TRUE(IsUtf8(body)) << target;
    EXPECT_EQ(body.find('\n'), body.size() - 1) << target;
  }
  // A value keeps its characters.
  const auto named = Get("/api/render.png", {{"pattern", "kristall\xC3\xBC"}});
  EXPECT_TRUE(named->body.starts_with("mosset: --pattern: \"kristall\xC3\xBC\"")) << named->body;
}

// CPU seconds the process has used.
double CpuSeconds(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

TEST_F(PreviewHttp, RequestsWhoseClientHasGoneAreNotRendered) {
  // Each of these frames takes the better part of a CPU second to render.
  const std::string request =
      "GET /api/render.bmp?pattern=crystallize-hq&width=4096&height=4096"
      " HTTP/1.1\r\nHost: " +
      Host() + "\r\n\r\n";
  ASSERT_EQ(Get("/api/render.bmp", {{"width", "4096"}, {"height", "4096"}, {"pattern", "bubbles"}})
                ->status,
            200);  // the built-in picture of that size is made
  const double before = CpuSeconds(server_.pid);
  for (int i = 0; i < 4; ++i) {
    RawConnection connection(port_);
    ASSERT_TRUE(connection.sendAndHangUp(request));
  }
  // Long enough for two of them to render, were they rendered.
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(CpuSeconds(server_.pid) - before, 0.4);
  EXPECT_EQ(Get("/api/render.png", {{"width", "8"}, {"height", "8"}})->status, 200);
}

// A server of its own, stopped while clients hold it in every way they can.
TEST(PreviewStop, SigtermStopsTheServerWhateverTheClientsDo) {
  ScratchFolder folder;
  const RunningMosset server = StartMosset({"preview", "--port", "0"}, folder.path());
  const int port = WaitForPort(server);
  ASSERT_NE(port, 0);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::vector<std::unique_ptr<RawConnection>> clients;
  const auto open = [&](const std::string& bytes) {
    clients.push_back(std::make_unique<RawConnection>(port));
    EXPECT_TRUE(clients.back()->send(bytes));
  };
  for (int i = 0; i < 20; ++i) open("GET / HTTP/1.1\r\nHost: " + host + "\r\nX-Slow: ");
  // A body that is never sent, and a large answer that is never read.
  open("POST /api/layer HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 1000000\r\n\r\nab");
  for (int i = 0; i < 4; ++i) {
    open("GET /api/render.bmp?width=4096&height=4096&pattern=bubbles HTTP/1.1\r\nHost: " + host +
         "\r\n\r\n");
  }
  std::this_thread::sleep_for(1s);  // the renders are done and wait to be read
  ASSERT_EQ(::kill(server.pid, SIGTERM), 0);
  // The slow ones go on trickling; it ends well before any client lets go.
  const auto deadline = Clock::now() + 4s;
  bool ended = false;
  for (int tick = 0; !ended && Clock::now() < deadline; ++tick) {
    const std::string stat = ReadFile("/proc/" + std::to_string(server.pid) + "/stat");
    ended = stat.empty() || stat[stat.rfind(')') + 2] == 'Z';
    if (tick % 25 == 0) {
      for (int i = 0; i < 21; ++i) clients[i]->send("a");
    }
    if (!ended) std::this_thread::sleep_for(20ms);
  }
  if (!ended) ::kill(server.pid, SIGKILL);
  const RunResult result = WaitForMosset(server);
  EXPECT_TRUE(ended) << "still running 4 s after SIGTERM";
  EXPECT_EQ(result.exitStatus, 0) << result.err;
}

}  // namespace
}  // namespace mosset::cli::testing

namespace mosset::cli::testing {
namespace {

TEST(PreviewCommand, RefusesABadPortAndOneInUse) {
  ScratchFolder folder;
  const RunResult bad = RunMosset({"preview", "--port", "65536"}, folder.path());
  EXPECT_EQ(bad.exitStatus, 2);
  EXPECT_EQ(bad.errorLines().at(0), "mosset: --port: \"65536\" is not a port number (0 to 65535)");

  // A port that is taken: the first server's.
  const RunningMosset first = StartMosset({"preview", "--port", "0"}, folder.path());
  std::string address;
  for (int i = 0; i < 3000 && address.empty(); ++i) {
    const std::string out = ReadFile(first.outFile);
    const auto at = out.find("http://127.0.0.1:");
    if (at != std::string::npos && out.find('/', at + 17) != std::string::npos) {
      address = out.substr(at + 17, out.find('/', at + 17) - at - 17);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ASSERT_FALSE(address.empty());
  const RunResult taken = RunMosset({"preview", "--port", address}, folder.path());
  EXPECT_EQ(taken.exitStatus, 1);
  EXPECT_TRUE(taken.err.starts_with("mosset: cannot listen on 127.0.0.1:" + address)) << taken.err;
  EXPECT_EQ(taken.out, "");
  ::kill(first.pid, SIGINT);
  EXPECT_EQ(WaitForMosset(first).exitStatus, 0);
}

}  // namespace
}  // namespace mosset::cli::testing
