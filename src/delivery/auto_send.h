#pragma once
// Automatic sending: the destinations chosen for a phase, and the run of those destinations for
// one session. Session creation runs the capture phase, dispatch the processed phase.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/app/store.h"
#include "src/delivery/destination.h"

namespace tessivar::server {
struct ChannelRegistry;
}

namespace tessivar::delivery::auto_send {

// A destination belongs to the phase named by its pluginConfig.send_on ("capture" or "processed").
enum class AutoSendPhase { Capture, Processed };

// The destinations to run in `phase` (possibly none). Never fails towards the caller: its own
// read failures are logged. `session_id` appears in log lines only.
std::vector<Destination> load_phase_destinations(const store::Db& db, std::string_view session_id,
                                                 AutoSendPhase phase);

// Runs the destinations one after another and returns when all have run; the failure of one is
// logged and does not stop the others. `screenshot` is present in the capture phase only.
// Blocks: callers run it on a background task.
void dispatch_auto_send(std::vector<Destination> destinations, store::Db db,
                        std::shared_ptr<server::ChannelRegistry> channels, std::string session_id,
                        nlohmann::json session, std::optional<std::vector<std::uint8_t>> screenshot,
                        AutoSendPhase phase);

}  // namespace tessivar::delivery::auto_send
