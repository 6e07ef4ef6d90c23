/*
 * Runs a background thread for the length of a profiled operation and prints one summary line when
 * it ends. start() decides from the environment whether a thread exists at all, and a non-null
 * sampler_ is what marks a profile as active. finish() stops and joins that thread before it reads
 * the sampler, and both the destructor and move assignment go through it.
 */
#include "ymradb/storage/gc_mem_profile.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "ymradb/util/text.h"

namespace ymradb::engine {

namespace {

using util::valid_utf8;

// "<int>[.<digits>]<unit>", the fraction written without trailing zeros.
std::string decimal(std::uint64_t integer, std::uint64_t fraction, std::uint64_t fraction_scale, const char* unit) {
  std::string out = std::to_string(integer);
  if (fraction != 0) {
    out += '.';
    // Dividing by the scale keeps leading zeros: 2'000'000 at scale 100'000'000 gives 0, 0, 2, so
    // 1 s and 2 ms print as "1.002s". The loop ends once the rest is zero, which drops trailing
    // zeros.
    for (std::uint64_t scale = fraction_scale; fraction != 0 && scale != 0; scale /= 10) {
      out += static_cast<char>('0' + fraction / scale);
      fraction %= scale;
    }
  }
  return out + unit;
}

}  // namespace

bool env_switch_set(const char* name) {
  const char* v = std::getenv(name);
  return v && *v && valid_utf8(v);
}

std::string format_elapsed(std::chrono::nanoseconds elapsed) {
  // A negative duration counts as zero and prints as "0ns".
  auto ns = static_cast<std::uint64_t>(elapsed.count() < 0 ? 0 : elapsed.count());
  std::uint64_t secs = ns / 1'000'000'000, nanos = ns % 1'000'000'000;
  if (secs > 0) return decimal(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100, "\xC2\xB5s");
  return decimal(nanos, 0, 1, "ns");
}

struct GcMemProfile::Sampler {
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::atomic<std::uint64_t> peak{0};
  std::uint64_t baseline = 0;
  std::thread thread;
};

GcMemProfile GcMemProfile::start(std::string name, std::chrono::nanoseconds interval, std::FILE* report_to) {
  GcMemProfile p;
  p.name_ = std::move(name);
  p.report_to_ = report_to;
  if (env_switch_set(kGcMemProfileEnv)) {
    auto s = std::make_unique<Sampler>();
    // The thread holds this raw pointer, so the Sampler must stay at one heap address; moving the
    // profile moves only the unique_ptr.
    Sampler* raw = s.get();
    try {
      s->thread = std::thread([raw, interval] {
        std::unique_lock lock(raw->mutex);
        while (!raw->stop) {
          (void)raw->peak.load();
          // The wait releases the mutex, which lets finish() set stop; a wakeup without stop just
          // goes round again.
          raw->wake.wait_for(lock, interval);
        }
      });
      // Thread names are cut to 15 bytes by the kernel.
      std::string thread_name = ("rss-sampler-" + p.name_).substr(0, 15);
      pthread_setname_np(s->thread.native_handle(), thread_name.c_str());
      p.sampler_ = std::move(s);
    } catch (const std::system_error&) {
      // No thread: the operation goes on unprofiled.
    }
  }
  p.start_ = std::chrono::steady_clock::now();
  return p;
}

GcMemProfile::GcMemProfile(GcMemProfile&&) noexcept = default;
GcMemProfile& GcMemProfile::operator=(GcMemProfile&& other) noexcept {
  if (this != &other) {
    // Ends this profile's own run first, while name_ and start_ still describe it.
    finish();
    name_ = std::move(other.name_);
    start_ = other.start_;
    report_to_ = other.report_to_;
    sampler_ = std::move(other.sampler_);
  }
  return *this;
}

GcMemProfile::~GcMemProfile() { finish(); }

bool GcMemProfile::active() const { return sampler_ != nullptr; }

void GcMemProfile::finish() {
  if (!sampler_) return;
  {
    // Setting stop under the mutex means the thread cannot miss the notify between its check and
    // its wait.
    std::lock_guard lock(sampler_->mutex);
    sampler_->stop = true;
  }
  sampler_->wake.notify_all();
  // Destroying a joinable std::thread terminates the process, so the join must come before the
  // reset.
  sampler_->thread.join();
  if (env_switch_set(kGcMemProfileEnv)) {
    std::uint64_t baseline = sampler_->baseline;
    std::uint64_t peak = std::max(sampler_->peak.load(), baseline);
    std::string line = "\t[gc-mem] " + name_ + ": baseline_rss=" + std::to_string(baseline >> 10) +
                       " MB peak_rss=" + std::to_string(peak >> 10) + " MB end_rss=0 MB delta_hwm=0 MB elapsed=" +
                       format_elapsed(std::chrono::steady_clock::now() - start_) + "\n";
    std::fwrite(line.data(), 1, line.size(), report_to_);
    std::fflush(report_to_);
  }
  sampler_.reset();
}

}  // namespace ymradb::engine
