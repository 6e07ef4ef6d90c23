#pragma once
// The outgoing-mail setting over HTTP: shown with its secrets masked, replaced, and tried with a
// fixed test message.
#include <optional>
#include <string>

#include "src/server/app_state.h"
#include "src/server/http.h"
#include "ymradb/email/email_config.h"
#include "ymradb/email/email_sender.h"
#include "ymradb/util/json_reader.h"

namespace tessivar::api {

struct EmailConfigBody {
  ymradb::email::EmailConfig config;
};
struct EmailTestRequest {
  std::string to;
};

std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, EmailConfigBody& r);
std::optional<ymradb::json::Error> read_json(const ymradb::json::Cursor& c, EmailTestRequest& r);

inline constexpr std::string_view kTestSubject = "Tessivar Test Email";
inline constexpr std::string_view kTestHtml =
    "<h1>Tessivar Email Test</h1><p>If you can read this, email delivery is working.</p>";
inline constexpr std::string_view kTestText = "Tessivar Email Test\n\nIf you can read this, email delivery is working.";

void get_email_config(const server::AppState& state, server::Request& request, server::Responder respond);
void put_email_config(const server::AppState& state, server::Request& request, server::Responder respond);
// `options`: where mail goes (the public services unless a test points elsewhere).
void send_test_email(const server::AppState& state, server::Request& request, server::Responder respond,
                     const ymradb::email::SendOptions& options = {});

}  // namespace tessivar::api
