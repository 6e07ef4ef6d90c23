#pragma once
// Telling the user why the desktop program could not start. Started from a launcher or with the
// session, nobody reads standard error: the reason is also shown in a dialog on the desktop.
#include <expected>
#include <string>

namespace tessivar::shell {

// Whether standard error reaches a terminal (a start from a shell) rather than a log or nothing.
bool errors_reach_a_terminal();

// Shows "Tessivar could not start" with `reason` in a dialog and waits until the user closes it.
// Fails with the cause when there is no display or no toolkit to show it with.
std::expected<void, std::string> show_start_failure(const std::string& reason);

// Shows `headline` with `reason` in the same kind of dialog without waiting: the main loop shows
// it, and closing it only closes it. On the main thread of a started shell.
void show_notice(const std::string& headline, const std::string& reason);

}  // namespace tessivar::shell
