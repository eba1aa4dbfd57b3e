/*
 * Collects the counters of finished benchmark runs and lays them out as Markdown tables.
 * SummaryReporter hands each batch of runs to the one shared Summary before the console prints it,
 * and printMarkdown later joins the registered entries to those results by name. An entry
 * therefore has to carry exactly the name its benchmark was registered under, and printing has to
 * come after the runs. A figure that was not measured travels as NaN through the arithmetic and
 * ends up as "n/a" in its cell.
 */
#include "summary.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>

#include "frame.h"

namespace mosset::bench {
namespace {

// NaN spreads through sums and quotients, so a derived figure is missing as soon as one of its
// inputs is. It compares unequal even to itself: test with std::isnan, not with ==.
constexpr double kMissing = std::numeric_limits<double>::quiet_NaN();

// The buffer bounds the text at 63 characters; snprintf cuts what is longer and still terminates
// it.
std::string Fixed(double value, int decimals, const char* suffix = "") {
  if (std::isnan(value)) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f%s", decimals, value, suffix);
  return text;
}

// Time per pixel with three significant digits or so, whatever its size.
std::string Nanoseconds(double ns) {
  if (std::isnan(ns)) return "n/a";
  // 3.14159 becomes "3.14", 31.4159 "31.4" and 314.159 "314". The choice looks at the value before
  // rounding, so 9.999 prints as "10.00".
  return Fixed(ns, ns < 10.0 ? 2 : (ns < 100.0 ? 1 : 0));
}

// A zero or negative divisor counts as not measured, which keeps infinities and meaningless signs
// out of the tables.
double Quotient(double a, double b) {
  return std::isnan(a) || std::isnan(b) || b <= 0.0 ? kMissing : a / b;
}

// Speedup over one thread divided by the threads that gave it.
double Efficiency(double oneThread, double allCores, int threads) {
  // 80 ns/px on one thread and 12.5 on 8 threads is a speedup of 6.4, so an efficiency of 0.80.
  return Quotient(oneThread, allCores) / threads;
}

}  // namespace

// The instance is built at the first call, so registration code can use it without any set-up
// before it.
Summary& Summary::Get() {
  static Summary summary;
  return summary;
}

void Summary::record(const benchmark::BenchmarkReporter::Run& run) {
  // A failed run leaves no result, so its row is dropped or its cell reads "n/a" instead of
  // showing partial counters.
  if (run.error_occurred) return;
  // With repetitions the library reports every repetition and then several aggregates. Taking only
  // the median keeps the last repetition, the mean or the deviation from overwriting the result
  // under the same key.
  const bool single =
      run.run_type == benchmark::BenchmarkReporter::Run::RT_Iteration && run.repetitions <= 1;
  const bool median = run.run_type == benchmark::BenchmarkReporter::Run::RT_Aggregate &&
                      run.aggregate_name == "median";
  // function_name is the registered name without the suffixes the library adds for the console,
  // such as the one for manual time, so it matches Entry::name. A later run of the same name
  // replaces the earlier one.
  if (single || median) results_[run.run_name.function_name] = run.counters;
}

// The pointer leads into the map's node, which stays in place as other results arrive; recording
// the same name again changes the counters behind it.
const benchmark::UserCounters* Summary::find(const std::string& name) const {
  auto it = results_.find(name);
  return it == results_.end() ? nullptr : &it->second;
}

// The first entry that matches on all four fields decides, even when it has no result. No such
// entry, no run and no such counter all give NaN, so callers need no separate checks.
double Summary::counter(Role role, const std::string& label, const std::string& variant,
                        int threads, const char* key) const {
  for (const Entry& entry : entries_) {
    if (entry.role != role || entry.label != label || entry.variant != variant ||
        entry.threads != threads)
      continue;
    const benchmark::UserCounters* counters = find(entry.name);
    if (counters == nullptr) return kMissing;
    auto it = counters->find(key);
    return it == counters->end() ? kMissing : it->second.value;
  }
  return kMissing;
}

void Summary::printMarkdown(std::ostream& out) const {
  const int n = allCores_;
  // Rows in registration order, each (label, variant) once, and only those
  // with a result (a filtered run leaves out the rest).
  auto rowsOf = [&](Role role) {
    std::vector<std::pair<std::string, std::string>> rows;
    std::set<std::pair<std::string, std::string>> seen;
    // The result is tested before the insertion, so an entry without one does not use up its row:
    // when a filter ran only the all-core benchmark, the one-thread entry is passed over and the
    // all-core entry still brings the row in.
    for (const Entry& entry : entries_)
      if (entry.role == role && find(entry.name) != nullptr &&
          seen.insert({entry.label, entry.variant}).second)
        rows.emplace_back(entry.label, entry.variant);
    return rows;
  };

  // This wording stands when no entry is marked as the reference; with several marked, the last
  // one names it.
  std::string referenceName = "the reference peer";
  for (const Entry& entry : entries_)
    if (entry.isReference) referenceName = entry.label + " into " + entry.variant;

  const auto patternRows = rowsOf(Role::kPattern);
  if (!patternRows.empty()) {
    out << "\n## Render speed, " << kWidth << " x " << kHeight << ", 8 bits per channel\n\n"
        << "Every kind at default parameters (Size 60, Disperse 1.0: the 3x3 search), and with "
           "Disperse 1.5 in high quality (the 4x4 search), through the module and the stand-in "
           "host's pixel iteration. ns/px: wall-clock nanoseconds per pixel of one frame. x GEGL: "
           "that time divided by "
        << referenceName
        << "'s at the same thread count, the two rendered alternately, frame for frame, so that "
           "both see the same load (below 1 is faster). Scaling efficiency: the speedup from 1 to "
        << n << " threads, divided by " << n
        << ". Scaling vs GEGL: that speedup divided by GEGL's, from the paired frames (above 1 "
           "scales better); unlike the efficiency it holds when other processes take cores.\n\n";
    out << "| Pattern | Search | ns/px, 1 thread | x GEGL, 1 thread | ns/px, " << n
        << " threads | x GEGL, " << n << " threads | Scaling efficiency | Scaling vs GEGL |\n"
        << "|---|---|---:|---:|---:|---:|---:|---:|\n";
    for (const auto& [label, variant] : patternRows) {
      const double one = counter(Role::kPattern, label, variant, 1, "ns_per_px");
      const double all = counter(Role::kPattern, label, variant, n, "ns_per_px");
      const double versusOne = counter(Role::kPattern, label, variant, 1, "x_gegl");
      const double versusAll = counter(Role::kPattern, label, variant, n, "x_gegl");
      // The last column is a ratio of ratios: (ours at 1 / GEGL at 1) / (ours at n / GEGL at n)
      // equals our speedup over GEGL's. With 0.50 at one thread and 0.40 at n it gives 1.25.
      out << "| " << label << " | " << variant << " | " << Nanoseconds(one) << " | "
          << Fixed(versusOne, 2) << " | " << Nanoseconds(all) << " | " << Fixed(versusAll, 2)
          << " | " << Fixed(Efficiency(one, all, n), 2) << " | "
          << Fixed(Quotient(versusOne, versusAll), 2) << " |\n";
    }
  }

  const auto peerRows = rowsOf(Role::kPeer);
  if (!peerRows.empty()) {
    out << "\n## Peers, same frame, cells of about 60 px\n\n"
        << "| Peer | Output | ns/px, 1 thread | ns/px, " << n << " threads | Scaling efficiency |\n"
        << "|---|---|---:|---:|---:|\n";
    for (const auto& [label, variant] : peerRows) {
      const double one = counter(Role::kPeer, label, variant, 1, "ns_per_px");
      const double all = counter(Role::kPeer, label, variant, n, "ns_per_px");
      out << "| " << label << " | " << variant << " | " << Nanoseconds(one) << " | "
          << Nanoseconds(all) << " | " << Fixed(Efficiency(one, all, n), 2) << " |\n";
    }
  }

  const auto memoryRows = rowsOf(Role::kMemory);
  if (!memoryRows.empty()) {
    out << "\n## Peak memory of one render, " << kWidth << " x " << kHeight << "\n\n"
        << "Each figure comes from a fresh process: the growth of its peak resident set "
           "(VmHWM) from allocating the input and output layers, and then from "
           "the first render on top of them (thread stacks, the module's per-frame context, "
           "everything).\n\n"
        << "| Pattern | Two layers, MiB | Render on top, 1 thread, MiB | Render on top, " << n
        << " threads, MiB |\n"
        << "|---|---:|---:|---:|\n";
    for (const auto& [label, variant] : memoryRows) {
      // The layers take the same memory whatever the thread count, so the one-thread run can stand
      // in when the all-core run was filtered out.
      double worlds = counter(Role::kMemory, label, variant, n, "layers_MiB");
      if (std::isnan(worlds)) worlds = counter(Role::kMemory, label, variant, 1, "layers_MiB");
      const double one = counter(Role::kMemory, label, variant, 1, "render_MiB");
      const double all = counter(Role::kMemory, label, variant, n, "render_MiB");
      out << "| " << label << " | " << Fixed(worlds, 1) << " | " << Fixed(one, 2) << " | "
          << Fixed(all, 2) << " |\n";
    }
  }

  // Sections get this summary to read from through results(), and each decides for itself whether
  // it has anything to print.
  for (const Section& section : sections_) section(*this, out);

  if (!notes_.empty()) {
    out << "\nNotes:\n\n";
    for (const std::string& note : notes_) out << "- " << note << "\n";
  }
  out << std::flush;
}

// Recording adds to the console report and does not replace it: without the call to the base class
// the usual output would be gone.
void SummaryReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) Summary::Get().record(run);
  ConsoleReporter::ReportRuns(runs);
}

}  // namespace mosset::bench
