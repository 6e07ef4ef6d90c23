#pragma once
// The store helpers of the application's typed documents (destinations, the auto-send list, the
// records of running child processes): read with the strict reader, nothing with a warning when a
// document is damaged; written in their records' member order.
#include <optional>
#include <string_view>
#include <vector>

#include "src/delivery/destination.h"
#include "src/processes/records.h"
#include "src/state/store.h"

namespace tessivar::store {

std::optional<std::vector<delivery::Destination>> read_destinations(const Db& db, std::string_view path);
Status put_destinations(const Db& db, std::string_view path, const std::vector<delivery::Destination>& list);
std::optional<delivery::AutoSendResponse> read_auto_send(const Db& db, std::string_view path);
Status put_auto_send(const Db& db, std::string_view path, const delivery::AutoSendResponse& value);
std::optional<std::vector<processes::ActiveProcessRecord>> read_process_records(const Db& db, std::string_view path);
Status put_process_records(const Db& db, std::string_view path, const std::vector<processes::ActiveProcessRecord>& list);

}  // namespace tessivar::store
