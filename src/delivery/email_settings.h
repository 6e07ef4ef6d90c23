#pragma once
// The stored outgoing-mail setting as the application reaches it: through the state store, so
// the routes work the same on the database and on a store kept in memory.
#include <expected>
#include <optional>
#include <string>

#include "src/state/state_store.h"
#include "ymradb/email/email_config.h"

namespace tessivar::delivery {

// None when nothing is stored; the error's display text otherwise.
std::expected<std::optional<ymradb::email::EmailConfig>, std::string> load_email_config(state::StateStore& store);
std::expected<void, std::string> save_email_config(state::StateStore& store, const ymradb::email::EmailConfig& config);

// The settings page posts the mask back for secrets the user did not retype: those keep the
// stored value when the stored record is of the same provider (and, for OAuth, the same
// oauth_provider). Other secrets are taken as posted.
ymradb::email::EmailConfig keep_masked_secrets(ymradb::email::EmailConfig posted,
                                               const std::optional<ymradb::email::EmailConfig>& stored);

}  // namespace tessivar::delivery
