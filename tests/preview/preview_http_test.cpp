// The HTTP interface of `mosset preview`, run as a process and asked by a
// client, against `mosset render`, `params` and `ui` run on the same options.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli_runner.h"
#include "mosset/imaging/imaging.h"

namespace mosset::cli::testing {
namespace {

namespace fs = std::filesystem;

using Options = std::vector<std::pair<std::string, std::string>>;

// One server for the whole suite; each test asks it over its own client.
class PreviewHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new ScratchFolder;
    server_ = StartMosset({"preview", "--port", "0"}, folder_->path());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      const std::string out = ReadFile(server_.outFile);
      const auto at = out.find("http://127.0.0.1:");
      if (at != std::string::npos && out.find('/', at + 17) != std::string::npos) {
        port_ = std::stoi(out.substr(at + 17));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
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
