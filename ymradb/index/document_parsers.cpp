#include "ymradb/index/document_parsers.h"

namespace ymradb::index::document_parsers {

namespace {
// Set during static initialisation, read afterwards: no lock needed.
DocumentParsers& parsers() {
  static DocumentParsers p;
  return p;
}
}  // namespace

void set(const DocumentParsers& p) { parsers() = p; }

const DocumentParsers& get() { return parsers(); }

}  // namespace ymradb::index::document_parsers
