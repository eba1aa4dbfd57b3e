// The Markdown summary printed after the run: every benchmark registers what
// it measures here, the reporter collects the counters of each run, and
// PrintMarkdown lays them out as the tables of docs/performance.md.
#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace mosset::bench {

enum class Role { kPattern, kPeer, kMemory };

struct Entry {
  std::string name;  // the benchmark's registered name, the key of its results
  Role role = Role::kPattern;
  std::string label;    // pattern kind or peer
  std::string variant;  // the search ("3x3", "4x4") or the peer's output format
  int threads = 1;
  bool isReference = false;  // the peer every pattern is compared with
};

class Summary {
 public:
  static Summary& Get();

  void add(Entry entry) { entries_.push_back(std::move(entry)); }
  void addNote(std::string note) { notes_.push_back(std::move(note)); }
  void setAllCores(int threads) { allCores_ = threads; }

  // Keeps the counters of a finished run (the median when repetitions ran).
  void record(const benchmark::BenchmarkReporter::Run& run);

  // Tables of other benchmarks, printed after the pattern and peer tables.
  using Section = std::function<void(const Summary&, std::ostream&)>;
  void addSection(Section section) { sections_.push_back(std::move(section)); }

  // The counters of the run of that name, or null.
  const benchmark::UserCounters* results(const std::string& name) const { return find(name); }

  void printMarkdown(std::ostream& out) const;

 private:
  const benchmark::UserCounters* find(const std::string& name) const;
  double counter(Role role, const std::string& label, const std::string& variant, int threads,
                 const char* key) const;

  std::vector<Entry> entries_;
  std::vector<std::string> notes_;
  std::vector<Section> sections_;
  std::map<std::string, benchmark::UserCounters> results_;
  int allCores_ = 1;
};

// The console output as usual, and every run handed to the summary too.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override;
};

}  // namespace mosset::bench
