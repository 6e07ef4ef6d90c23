/*
 * Serves documents and folder listings from a map that tests fill directly, counting document
 * reads and failing chosen paths on request.
 */
#pragma once
// An in-memory DocumentSource: files by path, folders implied by the paths below them.
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ymradb/tree/permission_resolver.h"

namespace ymradb::engine::testing {

class MemorySource : public DocumentSource {
 public:
  std::map<std::string, std::string> files;
  std::set<std::string> failing;  // reads of these paths fail with an I/O error
  // Counts calls to read_document, including those that fail; listings are not counted.
  int reads = 0;

  Result<std::string> read_document(std::string_view path) override {
    ++reads;
    std::string p(path);
    // Checked before the lookup, so a failing path gives an I/O error whether or not the file
    // exists.
    if (failing.contains(p)) return fail(EngineError::io_other("disk read failed"));
    auto it = files.find(p);
    if (it == files.end()) return fail(EngineError::not_found(p));
    return it->second;
  }

  Result<std::vector<ListedChild>> list_folder(std::string_view path) override {
    // The added slash keeps siblings apart: "/docs" doesn't match "/docs2/a".
    std::string prefix = std::string(path) + "/";
    std::vector<ListedChild> out;
    std::set<std::string> dirs;
    for (const auto& [p, _] : files) {
      if (!p.starts_with(prefix)) continue;
      std::string rest = p.substr(prefix.size());
      auto slash = rest.find('/');
      if (slash == std::string::npos)
        out.push_back({rest, false});
      else if (dirs.insert(rest.substr(0, slash)).second)
        out.push_back({rest.substr(0, slash), true});
    }
    // Folders exist only through their files, so an empty listing means not found.
    if (out.empty()) return fail(EngineError::not_found(std::string(path)));
    return out;
  }
};

}  // namespace ymradb::engine::testing
