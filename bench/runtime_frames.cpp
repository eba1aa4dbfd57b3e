// mosset_runtime_frames: the runtime's own render of a frame, one frame per
// request, for bench/python_render.py to time next to Python's render of the
// same frame on the same core.
//
//   mosset_runtime_frames WIDTH HEIGHT THREADS
//
// Each line read, "PATTERN FRAME EVOLUTION_SPEED", renders that frame of the
// command's plan for --pattern PATTERN --evolution-speed EVOLUTION_SPEED on
// its built-in picture into one reused frame, without files, and answers
// with the seconds the render took. The runtime is set up as the Python
// package sets up its own (no workers kept awake between frames).
#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "mosset/app/render_plan.h"
#include "mosset/imaging/picture.h"
#include "mosset/options/param_options.h"
#include "mosset/runtime/runtime.h"

namespace {

namespace app = mosset::app;
namespace options = mosset::options;
namespace host = mosset::host;

// The planner's world: nothing is written, every folder takes files.
app::PlanFacts NoFiles() {
  app::PlanFacts facts = app::SystemFacts();
  facts.isFolder = [](const std::filesystem::path&) { return true; };
  facts.cannotWrite = [](const std::filesystem::path&) -> std::optional<std::string> {
    return std::nullopt;
  };
  facts.sameFile = [](const std::filesystem::path&, const std::filesystem::path&) { return false; };
  facts.identify = nullptr;
  facts.inode = nullptr;
  facts.availableMemory = nullptr;
  return facts;
}

constexpr int64_t kFrames = 10000;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: mosset_runtime_frames WIDTH HEIGHT THREADS\n";
    return 2;
  }
  try {
    const std::string width = argv[1], height = argv[2];
    host::RuntimeOptions setup;
    setup.modulePath = host::Runtime::DefaultModulePath();
    setup.threads = std::stoi(argv[3]);
    setup.lingerWorkers = false;
    host::Runtime runtime(setup);
    const app::PlanFacts facts = NoFiles();
    const host::Image layer =
        mosset::imaging::MakeDefaultPicture(std::stoi(width), std::stoi(height));
    host::Image frame(layer.width, layer.height);
    std::map<std::string, app::RenderPlan> plans;

    std::string line;
    while (std::getline(std::cin, line)) {
      std::istringstream words(line);
      std::string pattern, speed;
      int64_t number = -1;
      if (!(words >> pattern >> number >> speed) || number < 0 || number >= kFrames) {
        std::cerr << "mosset_runtime_frames: not PATTERN FRAME EVOLUTION_SPEED: " << line << "\n";
        return 2;
      }
      const std::string key = pattern + " " + speed;
      auto found = plans.find(key);
      if (found == plans.end()) {
        app::RenderOptions wanted;
        const auto params = options::ParamOptions();
        wanted.params.assign(params.size(), std::nullopt);
        wanted
            .params[static_cast<std::size_t>(options::FindParamOption("pattern") - params.data())] =
            pattern;
        wanted.width = width;
        wanted.height = height;
        wanted.evolutionSpeed = speed;
        wanted.frames = "0-" + std::to_string(kFrames - 1);
        wanted.output = "#.png";
        found = plans.emplace(key, app::PlanRender(runtime, wanted, facts)).first;
      }
      app::RenderPlan& planned = found->second;
      planned.values.setRaw(planned.evolutionIndex,
                            planned.jobs[static_cast<std::size_t>(number)].evolutionRaw);
      const auto start = std::chrono::steady_clock::now();
      const int32_t status = runtime.render(planned.values, planned.request, layer, frame);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      if (status != 0) {
        std::cerr << "mosset_runtime_frames: the render failed with status " << status << "\n";
        return 1;
      }
      std::printf("%.9f\n", took.count());
      std::fflush(stdout);
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "mosset_runtime_frames: " << e.what() << "\n";
    return 1;
  }
}
