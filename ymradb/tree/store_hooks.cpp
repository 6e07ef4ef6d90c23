#include "ymradb/tree/store_hooks.h"

namespace ymradb::engine::store_hooks {

namespace {
// Set during static initialisation, read afterwards: no lock needed.
StoreHooks& hooks() {
  static StoreHooks h;
  return h;
}
}  // namespace

void set(const StoreHooks& h) { hooks() = h; }

const StoreHooks& get() { return hooks(); }

}  // namespace ymradb::engine::store_hooks
