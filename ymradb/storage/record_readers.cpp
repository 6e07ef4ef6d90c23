#include "ymradb/storage/record_readers.h"

namespace ymradb::engine::record_readers {

namespace {
// Set during static initialisation, read afterwards: no lock needed.
RecordReaders& readers() {
  static RecordReaders r;
  return r;
}
}  // namespace

void set(const RecordReaders& r) { readers() = r; }

const RecordReaders& get() { return readers(); }

}  // namespace ymradb::engine::record_readers
