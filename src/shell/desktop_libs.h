#pragma once
// WebKitGTK, opened when the shell builds its first web view rather than when the program starts.
// Linking it would make every start load it and the ~140 libraries behind it (about 180 ms here),
// which --snap, the plug-in host and the windowless modes never use.
#include <expected>
#include <string>

#include <webkit2/webkit2.h>

namespace tessivar::shell {

#define TESSIVAR_WEBKIT_FUNCTIONS(X)                                      \
  X(webkit_navigation_action_get_request)                                 \
  X(webkit_navigation_policy_decision_get_navigation_action)              \
  X(webkit_navigation_policy_decision_get_type)                           \
  X(webkit_policy_decision_ignore)                                        \
  X(webkit_script_message_reply_return_error_message)                     \
  X(webkit_script_message_reply_return_value)                             \
  X(webkit_settings_set_enable_developer_extras)                          \
  X(webkit_uri_request_get_uri)                                           \
  X(webkit_user_content_manager_add_script)                               \
  X(webkit_user_content_manager_new)                                      \
  X(webkit_user_content_manager_register_script_message_handler_with_reply) \
  X(webkit_user_script_new)                                               \
  X(webkit_user_script_unref)                                             \
  X(webkit_web_context_new_with_website_data_manager)                     \
  X(webkit_web_view_evaluate_javascript)                                  \
  X(webkit_web_view_get_settings)                                         \
  X(webkit_web_view_get_type)                                             \
  X(webkit_web_view_get_uri)                                              \
  X(webkit_web_view_load_uri)                                             \
  X(webkit_website_data_manager_get_type)                                 \
  X(jsc_value_get_context)                                                \
  X(jsc_value_is_object)                                                  \
  X(jsc_value_is_string)                                                  \
  X(jsc_value_is_undefined)                                               \
  X(jsc_value_new_from_json)                                              \
  X(jsc_value_object_get_property)                                        \
  X(jsc_value_to_json)                                                    \
  X(jsc_value_to_string)

// The functions the shell calls, typed by the library's own declarations.
struct WebKitApi {
#define TESSIVAR_WEBKIT_MEMBER(name) decltype(&::name) name = nullptr;
  TESSIVAR_WEBKIT_FUNCTIONS(TESSIVAR_WEBKIT_MEMBER)
#undef TESSIVAR_WEBKIT_MEMBER
};

// Opens the library once (it stays loaded); later calls return the same table or the same error.
std::expected<const WebKitApi*, std::string> load_webkit();

}  // namespace tessivar::shell
