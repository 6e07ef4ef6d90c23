#pragma once
// The destination types the back end knows. A destination's type is the id of the plug-in that
// handles it (its "pluginID"); one row per type says what the program does for it: the runner
// that sends a session there, whether the type's page comes with the program, and whether it
// waits for enrichment whatever its send_on says. A type without a row is the page's alone: the
// page (or its plug-in) sends for it, and automatic sending skips it.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/delivery/channels.h"
#include "src/state/store.h"

namespace tessivar::delivery {

// A runner's outcome: nothing when the destination took the session, else why it did not.
using SendResult = std::optional<std::string>;

// What a send lends its runner; each runner reads what its type needs.
struct SendInputs {
  const store::Db& db;
  ChannelRegistry* channels;  // none in callers without channels
  std::string_view session_id;
  const nlohmann::json& session;
  std::string_view destination_id;
  const nlohmann::json& plugin_config;
  const std::optional<std::vector<std::uint8_t>>& screenshot;  // the capture phase's only
};

struct DestinationType {
  std::string_view plugin_id;
  SendResult (*run)(const SendInputs&) = nullptr;
  // The page module at static/builtin-plugins/<id>/index.mjs, compiled in and stored under
  // /plugins/internal/ at every start, in the order of the rows.
  bool built_in = false;
  // Sent in the processed phase only: what it sends needs the session's OCR text.
  bool after_enrichment = false;
  // Sends through the channel registry: not run where a caller has none.
  bool needs_channels = false;
};

// Every type, built-in ones first in their install order.
std::span<const DestinationType> destination_types();

// The row of `plugin_id` (compared byte for byte), or none.
const DestinationType* find_destination_type(std::string_view plugin_id);

}  // namespace tessivar::delivery
