#pragma once
// The stored outgoing-mail setting as the application reaches it: through the state store, so
// the routes work the same on the database and on a store kept in memory.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "src/state/state_store.h"
#include "ymradb/email/email_config.h"
#include "ymradb/email/email_sender.h"

namespace tessivar::delivery {

// None when nothing is stored; the error's display text otherwise.
std::expected<std::optional<ymradb::email::EmailConfig>, std::string> load_email_config(state::StateStore& store);
std::expected<void, std::string> save_email_config(state::StateStore& store, const ymradb::email::EmailConfig& config);

// The settings page posts the mask back for secrets the user did not retype. A mask keeps the
// stored secret only while the login still goes where it went: for SMTP the same host, port and
// username; for OAuth the same oauth_provider, token_url and send_url. A caller that changes where
// mail goes must give the secret itself: a mask that would drop a stored secret is refused with
// the text to show (saved silently, the page would show the mask over no secret and the next send
// would fail its login). Without a stored secret a mask means none (the empty text). Other
// secrets are taken as posted.
std::expected<ymradb::email::EmailConfig, std::string> keep_masked_secrets(
    ymradb::email::EmailConfig posted, const std::optional<ymradb::email::EmailConfig>& stored);

// `base` with the outbound rules of deliveries applied to a "custom" OAuth provider's endpoints:
// the URLs are checked by the outbound policy and every connection made to them (redirects and
// resolved names included) is refused when it reaches this machine's loopback, link-local or
// unspecified addresses, except `trusted_addresses` (test peers), when given.
ymradb::email::SendOptions guarded_send_options(ymradb::email::SendOptions base,
                                                const std::vector<std::string>* trusted_addresses = nullptr);

}  // namespace tessivar::delivery
