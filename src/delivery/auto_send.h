#pragma once
// Automatic sending: the destinations chosen for a phase, the run of those destinations for one
// session, sending one destination on demand, and the runners (destination_types.h says which
// plug-in id each serves). Session creation
// runs the capture phase, dispatch the processed phase. Runners log every outcome themselves
// (target tessivar::auto_send) and hand back whether the destination took the session, which the
// callers keep with the session (delivery_record.h) so the pages can show a failed send.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/delivery/channels.h"
#include "src/delivery/delivery_record.h"
#include "src/delivery/destination.h"
#include "src/delivery/destination_types.h"
#include "src/state/store.h"
#include "ymradb/email/email_sender.h"
#include "ymradb/util/clock.h"
#include "ymradb/util/http_client.h"

namespace tessivar::delivery::auto_send {

// A destination belongs to the capture phase when its pluginConfig.send_on is exactly "capture"
// (never a type sent after enrichment), to the processed phase otherwise.
enum class AutoSendPhase { Capture, Processed };
std::string_view phase_text(AutoSendPhase phase);  // "Capture", "Processed"

// The texts the e-mail and channel destinations send when their pluginConfig names no template.
extern const std::string_view DEFAULT_SUBJECT;
extern const std::string_view DEFAULT_TEMPLATE;
extern const std::string_view DEFAULT_CHANNEL_TEMPLATE;

// The destinations to run in `phase`, in the order of the auto-send list (an id listed twice runs
// twice; disabled ones and ids without a destination are skipped, the latter with a warning).
// Never fails towards the caller. `session_id` appears in log lines only.
std::vector<Destination> load_phase_destinations(const store::Db& db, std::string_view session_id,
                                                 AutoSendPhase phase);

// Runs the destinations one after another and returns when all have run, with what each did; the
// failure of one is logged and does not stop the others. `screenshot` is present in the capture
// phase only. Blocks: callers run it on a background task.
SendOutcome dispatch_auto_send(std::vector<Destination> destinations, store::Db db,
                        std::shared_ptr<server::ChannelRegistry> channels, std::string session_id,
                        nlohmann::json session, std::optional<std::vector<std::uint8_t>> screenshot,
                        AutoSendPhase phase);

// Runs one destination for one session without a screenshot (sending on demand). Blocks.
SendOutcome dispatch_one(std::string session_id, nlohmann::json session, Destination destination, store::Db db,
                         std::shared_ptr<server::ChannelRegistry> channels);

// The file runner: the screenshot (lent, or read from the session's screenshot.png) written into
// pluginConfig.path under the name pluginConfig.template expands to.
SendResult dispatch_file(const store::Db& db, std::string_view session_id, std::string_view destination_id,
                   const nlohmann::json& plugin_config, const std::optional<std::vector<std::uint8_t>>& screenshot,
                   const ymradb::util::Clock& clock = *ymradb::util::system_clock());

// The e-mail runner: the rendered subject and body mailed to pluginConfig.to with the stored
// outgoing-mail setting, the screenshot (lent, or read from the session's screenshot.png) inline.
SendResult dispatch_email(const store::Db& db, std::string_view session_id, const nlohmann::json& session,
                    std::string_view destination_id, const nlohmann::json& plugin_config,
                    const std::optional<std::vector<std::uint8_t>>& screenshot,
                    const ymradb::email::SendOptions& options = {});

// The upload runner: a token for pluginConfig.api_key from <server_url>/auth/token, then the
// screenshot PUT to <server_url>/files<base_path>/<session id>.png. One log line per outcome.
SendResult dispatch_ymradb(const store::Db& db, std::string_view session_id, std::string_view destination_id,
                     const nlohmann::json& plugin_config, const std::optional<std::vector<std::uint8_t>>& screenshot,
                     const ymradb::http::Options& options = {});

// The channel runner: the rendered template offered to pluginConfig.channelNames with
// {"sessionID": id} as its meta.
SendResult dispatch_channel(server::ChannelRegistry& channels, std::string_view session_id, const nlohmann::json& session,
                      std::string_view destination_id, const nlohmann::json& plugin_config);

}  // namespace tessivar::delivery::auto_send
