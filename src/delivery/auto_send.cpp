#include "src/delivery/auto_send.h"

namespace tessivar::delivery::auto_send {

// Until the destination runners exist no destination is loaded, so nothing is ever sent.
std::vector<Destination> load_phase_destinations(const store::Db&, std::string_view, AutoSendPhase) { return {}; }

void dispatch_auto_send(std::vector<Destination>, store::Db, std::shared_ptr<server::ChannelRegistry>, std::string,
                        nlohmann::json, std::optional<std::vector<std::uint8_t>>, AutoSendPhase) {}

}  // namespace tessivar::delivery::auto_send
