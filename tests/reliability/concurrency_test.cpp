// Renders at the same time in one runtime and one module instance, from
// several threads, and pixel iterations on any number of threads: a frame's
// bytes depend only on its parameters, its request and its layer. Built also
// under ThreadSanitizer, which checks that nothing is shared unguarded.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reliability_support.h"

namespace mosset::reliability {
namespace {

// A frame on a layer, and what it must come out as.
struct Job {
  const Frame* frame;
  const Image* layer;
  Image expected;
};

class Concurrency : public ::testing::Test {
 protected:
  Concurrency() : runtime(ModuleOptions(1)), frames(VariedFrames(runtime)) {
    // The runtime iterates in bands of up to 64 rows of a few thousand
    // pixels: the wide layer is one band, the narrow one (as many pixels) is
    // four bands of odd length, which several threads share.
    layers.push_back(TestLayer(64, 48));
    layers.push_back(TestLayer(13, 211));
    // References on one thread, one after another.
    for (const Image& layer : layers)
      for (const Frame& frame : frames) {
        Job job{&frame, &layer, {}};
        EXPECT_EQ(RenderFrame(runtime, frame, layer, job.expected), 0) << frame.name;
        jobs.push_back(std::move(job));
      }
  }

  std::string Describe(const Job& job) const {
    return job.frame->name + " on " + std::to_string(job.layer->width) + "x" +
           std::to_string(job.layer->height);
  }

  TestRuntime runtime;
  std::vector<Frame> frames;
  std::vector<Image> layers;
  std::vector<Job> jobs;
};

TEST_F(Concurrency, PixelIterationGivesTheSameBytesOnAnyThreadCount) {
  for (const int threads : {2, 0, 1}) {
    runtime.setThreads(threads);
    if (threads > 0) {
      EXPECT_EQ(runtime.threads(), threads);
    }
    for (const Job& job : jobs) {
      Image output;
      ASSERT_EQ(RenderFrame(runtime, *job.frame, *job.layer, output), 0) << Describe(job);
      EXPECT_EQ(FirstDifference(output, job.expected), "")
          << Describe(job) << " on " << threads << " threads";
    }
  }
  EXPECT_EQ(runtime.live().worlds, 0);
}

TEST_F(Concurrency, RendersAtOnceMatchTheSameRendersOneAfterAnother) {
  runtime.setThreads(0);
  constexpr size_t kRenderThreads = 4;
  std::mutex failuresLock;
  std::vector<std::string> failures;
  std::atomic<size_t> rendersLeft{kRenderThreads};

  std::vector<std::thread> threads;
  for (size_t t = 0; t < kRenderThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread walks all jobs from its own starting point, so that at
      // any moment different kinds render side by side.
      for (size_t k = 0; k < jobs.size(); ++k) {
        const Job& job = jobs[(k + t * jobs.size() / kRenderThreads) % jobs.size()];
        Image output;
        const int32_t status = RenderFrame(runtime, *job.frame, *job.layer, output);
        const std::string difference = FirstDifference(output, job.expected);
        if (status != 0 || !difference.empty()) {
          std::lock_guard<std::mutex> lock(failuresLock);
          failures.push_back(Describe(job) + ": status " + std::to_string(status) + " " +
                             difference);
        }
      }
      --rendersLeft;
    });
  }
  // Meanwhile the host's UI thread keeps updating the parameter UI, which
  // acquires and releases a suite through the same runtime.
  threads.emplace_back([&] {
    size_t updates = 0;
    while (rendersLeft.load() > 0 || updates < frames.size()) {
      const Frame& frame = frames[updates++ % frames.size()];
      if (runtime
              .updateUi(frame.values, updates % 2 == 0 ? kCmdUserChangedParam : kCmdUpdateParamsUi)
              .updates.size() != 6) {
        std::lock_guard<std::mutex> lock(failuresLock);
        failures.push_back("UI update for " + frame.name + " sent a wrong number of updates");
      }
    }
  });
  for (std::thread& thread : threads) thread.join();

  for (const std::string& failure : failures) ADD_FAILURE() << failure;
  EXPECT_EQ(runtime.live().worlds, 0);
  EXPECT_EQ(runtime.live().suites, 0);
}

}  // namespace
}  // namespace mosset::reliability
