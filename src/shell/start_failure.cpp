/*
 * Shows in a GTK error dialog why the program could not start, or why something failed while it
 * runs. At a failed start the libraries are loaded, GTK is initialised and the dialog runs its own
 * loop until closed. A notice expects both steps to be done already and leaves the dialog to the
 * running main loop.
 */
#include "src/shell/start_failure.h"

#include <unistd.h>

#include <cstdlib>

#include "src/shell/context.h"
#include "src/shell/desktop_libs.h"

namespace tessivar::shell {

bool errors_reach_a_terminal() { return ::isatty(STDERR_FILENO) == 1; }

namespace {

// The dialog of both: the headline, the reason beneath it, one Close button.
GtkWidget* reason_dialog(const std::string& headline, const std::string& reason) {
  // The texts go in through "%s", so a percent sign in a reason isn't taken as a format.
  GtkWidget* dialog = desktop().gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                                       "%s", headline.c_str());
  desktop().gtk_message_dialog_format_secondary_text(as<GtkMessageDialog>(dialog), "%s", reason.c_str());
  desktop().gtk_window_set_title(as<GtkWindow>(dialog), std::string(kProductName).c_str());
  desktop().gtk_window_set_keep_above(as<GtkWindow>(dialog), TRUE);
  // Enter closes it: the focus would otherwise go to the selectable text.
  if (GtkWidget* close = desktop().gtk_dialog_get_widget_for_response(as<GtkDialog>(dialog), GTK_RESPONSE_CLOSE))
    desktop().gtk_widget_grab_focus(close);
  return dialog;
}

}  // namespace

std::expected<void, std::string> show_start_failure(const std::string& reason) {
  // This comes first because every later call goes through desktop().
  if (auto libs = load_desktop_libs(); !libs) return std::unexpected(libs.error());
  if (!desktop().gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return std::unexpected(display == nullptr || *display == '\0' ? std::string("DISPLAY not set")
                                                                   : "cannot open X display " + std::string(display));
  }
  GtkWidget* dialog = reason_dialog(std::string(kProductName) + " could not start", reason);
  desktop().gtk_dialog_run(as<GtkDialog>(dialog));
  desktop().gtk_widget_destroy(dialog);
  return {};
}

void show_notice(const std::string& headline, const std::string& reason) {
  GtkWidget* dialog = reason_dialog(headline, reason);
  // The unary plus makes the lambda a plain function pointer, which G_CALLBACK can cast.
  auto close = +[](GtkWidget* self, gint, gpointer) { desktop().gtk_widget_destroy(self); };
  g_signal_connect(dialog, "response", G_CALLBACK(close), nullptr);
  desktop().gtk_widget_show(dialog);
}

}  // namespace tessivar::shell
