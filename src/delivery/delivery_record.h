#pragma once
// What the sends of one session did, and how that is kept in the session's document so the pages
// can show a send that failed: "delivery_failure" holds one entry per destination whose latest
// send failed, and a later send that reaches that destination takes its entry away. A document
// without the key (every document older than this record) has nothing failed.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessivar::delivery {

struct FailedSend {
  std::string destination_id;
  std::string name;   // the destination's name, for the pages (may be empty)
  std::string error;  // why, as the log says it
};

struct SendOutcome {
  std::vector<std::string> delivered;  // destination ids
  std::vector<FailedSend> failed;
};

inline constexpr std::string_view kDeliveryFailureKey = "delivery_failure";

// Folds the outcome into the document at time `at` (RFC 3339): failed destinations get (or
// replace) their entry, delivered ones lose theirs, and the key goes when no entry is left.
// True when the document changed.
bool record_outcome(nlohmann::json& doc, const SendOutcome& outcome, std::string_view at);

}  // namespace tessivar::delivery
