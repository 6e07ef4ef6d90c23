/*
 * Ties each plug-in id to the function that carries out its sends. Small adapters unpack the
 * common inputs into the differing argument lists of the runners, so callers can use one signature
 * for all types. A new type needs an adapter and a row in the table.
 */
#include "src/delivery/destination_types.h"

#include "src/delivery/auto_send.h"

namespace tessivar::delivery {

namespace {

using namespace auto_send;

SendResult send_email(const SendInputs& in) {
  return dispatch_email(in.db, in.session_id, in.session, in.destination_id, in.plugin_config, in.screenshot);
}

SendResult upload(const SendInputs& in) {
  return dispatch_ymradb(in.db, in.session_id, in.destination_id, in.plugin_config, in.screenshot);
}

SendResult write_file(const SendInputs& in) {
  return dispatch_file(in.db, in.session_id, in.destination_id, in.plugin_config, in.screenshot);
}

SendResult offer_to_channels(const SendInputs& in) {
  // Dereferences the registry pointer, so it must be set; needs_channels in this type's row tells
  // callers so.
  return dispatch_channel(*in.channels, in.session_id, in.session, in.destination_id, in.plugin_config);
}

constexpr DestinationType kTypes[] = {
    {.plugin_id = "org.ymra.tessivar.email", .run = send_email, .built_in = true},
    {.plugin_id = "org.ymra.tessivar.ymradb", .run = upload, .built_in = true},
    {.plugin_id = "org.ymra.tessivar.file", .run = write_file, .built_in = true},
    // Not built in: its page comes with an assistant's plug-in.
    {.plugin_id = "org.ymra.tessivar.claude.destination",
     .run = offer_to_channels,
     .after_enrichment = true,
     .needs_channels = true},
};

}  // namespace

std::span<const DestinationType> destination_types() { return kTypes; }

const DestinationType* find_destination_type(std::string_view plugin_id) {
  // The match is exact and case-sensitive. The pointer refers to the static table and stays valid
  // for the whole run.
  for (const auto& type : kTypes)
    if (type.plugin_id == plugin_id) return &type;
  return nullptr;
}

}  // namespace tessivar::delivery
