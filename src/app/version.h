#pragma once
#include <string_view>

namespace tessivar::app {
// The program's version, as built.
std::string_view version();
}  // namespace tessivar::app
