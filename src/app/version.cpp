/*
 * Returns the constant kVersion through a function, hiding its header.
 */
#include "src/app/version.h"

#include "tessivar/version.h"

namespace tessivar::app {
std::string_view version() { return kVersion; }
}  // namespace tessivar::app
