#pragma once
// The live child processes of this run, by record id. Each entry holds the sending ends of the
// two broadcast channels of its output lines (standard output and standard error, 64 lines each);
// the reader tasks hold their own sending ends and drop them when the output ends.
#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "src/server/broadcast.h"

namespace tessivar::processes {

inline constexpr std::size_t kOutputChannelCapacity = 64;

using LineChannel = server::Broadcast<std::string>;

struct ProcessEntry {
  nlohmann::ordered_json record;  // the ActiveProcessRecord as listed
  LineChannel::Sender stdout_lines = LineChannel::channel(kOutputChannelCapacity);
  LineChannel::Sender stderr_lines = LineChannel::channel(kOutputChannelCapacity);
};

struct ProcessRegistry {
  mutable std::shared_mutex mutex;
  std::map<std::string, std::shared_ptr<ProcessEntry>, std::less<>> entries;
};

}  // namespace tessivar::processes
