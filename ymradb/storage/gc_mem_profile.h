#pragma once
// The memory-profile sampler: with YMRADB_GC_MEM_PROFILE set, a costly operation (the index
// rebuild, snapshot creation) runs with a companion thread and ends with one report line on the
// standard error stream:
//   "\t[gc-mem] <name>: baseline_rss=0 MB peak_rss=0 MB end_rss=0 MB delta_hwm=0 MB elapsed=1.502s\n"
// The sampler measures nothing (every MB value is 0); the line's layout is what tools read.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

namespace ymradb::engine {

// An environment switch is on when the variable exists, is valid UTF-8 and is not empty; the value
// itself is not interpreted ("0" and "no" switch it on too).
bool env_switch_set(const char* name);

inline constexpr const char* kGcMemProfileEnv = "YMRADB_GC_MEM_PROFILE";
inline constexpr std::chrono::nanoseconds kGcMemProfileInterval{50'000'000};

// Elapsed time with the largest unit (s, ms, µs, ns) that keeps the integer part non-zero, and
// every significant fractional digit: "1.502s", "87.31ms", "1s", "250ns".
std::string format_elapsed(std::chrono::nanoseconds elapsed);

class GcMemProfile {
 public:
  // Starts profiling `name`; inactive (no thread, no report) unless the switch is on. `report_to`
  // is the stream the line goes to (the standard error stream unless a test gives another).
  static GcMemProfile start(std::string name, std::chrono::nanoseconds interval = kGcMemProfileInterval,
                            std::FILE* report_to = stderr);

  GcMemProfile(GcMemProfile&&) noexcept;
  GcMemProfile& operator=(GcMemProfile&&) noexcept;
  ~GcMemProfile();

  bool active() const;
  // Stops the sampler and writes the report (once; the destructor calls it too).
  void finish();

 private:
  struct Sampler;
  GcMemProfile() = default;
  std::string name_;
  std::chrono::steady_clock::time_point start_{};
  std::FILE* report_to_ = stderr;
  std::unique_ptr<Sampler> sampler_;
};

}  // namespace ymradb::engine
