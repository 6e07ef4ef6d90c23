#pragma once
// Writing the list of live children to /processes/active.json.
#include <string_view>

#include "src/processes/process_registry.h"
#include "src/state/state_store.h"

namespace tessivar::processes {

inline constexpr std::string_view kActiveProcessesPath = "/processes/active.json";

// Snapshot under the shared lock, written after it is released; a failed write is logged
// ("persist active processes: {}", target tessivar::api) and otherwise ignored.
void persist_active(const ProcessRegistry& registry, state::StateStore& db);

}  // namespace tessivar::processes
