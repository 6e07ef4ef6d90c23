/*
 * Walks a parsed document one segment at a time, keeping a working list of pointers to the values
 * reached so far. Each segment maps that list to the next one, and the values are copied out only
 * after the last segment, so the document must stay unchanged during the walk. Both public
 * overloads run the same template; they differ in whether the JSON type keeps its members sorted
 * or in insertion order.
 */
#include "ymradb/tree/source_resolver.h"

#include <algorithm>
#include <memory>
#include <string>

#include <re2/re2.h>

#include "ymradb/util/json_reader.h"

namespace ymradb::engine::source_resolver {

namespace {

// Members of an object in ascending byte order of their keys, whatever order the value keeps.
template <class Json>
std::vector<std::pair<const std::string*, const Json*>> sorted_members(const Json& obj) {
  // The pairs point into obj and are valid only while it lives unchanged. Sorting makes
  // ordered_json give the same order as json: members b, a come out as a, b.
  std::vector<std::pair<const std::string*, const Json*>> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.emplace_back(&it.key(), &it.value());
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  return out;
}

// The text an element is matched by: strings without quotes, everything else as compact JSON.
template <class Json>
std::string text_form(const Json& v) {
  if (v.is_string()) return v.template get<std::string>();
  std::string out;
  json::write_compact(out, v);
  return out;
}

// "/pattern/flags" compiled; null when the segment is not a pattern or does not compile.
std::unique_ptr<RE2> compile_pattern(const std::string& seg) {
  // Splits at the last slash, so /a/b/i is the pattern a/b with flag i. A segment such as /abc has
  // no second slash and stays a plain key. Flags other than i have no effect.
  if (seg.size() < 2 || seg[0] != '/') return nullptr;
  auto last = seg.rfind('/');
  if (last == 0) return nullptr;
  std::string pattern = seg.substr(1, last - 1);
  std::string flags = seg.substr(last + 1);
  if (flags.find('i') != std::string::npos) pattern = "(?i)" + pattern;
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(pattern, options);
  if (!re->ok()) return nullptr;
  return re;
}

template <class Json>
std::vector<Json> resolve(const Json& root, const std::vector<Json>& segments) {
  std::vector<const Json*> working{&root};
  for (const auto& seg : segments) {
    std::vector<const Json*> next;
    // A non-negative number may be held as signed or unsigned, depending on how the segment was
    // built.
    if (seg.is_number_unsigned() || (seg.is_number_integer() && seg.template get<std::int64_t>() >= 0)) {
      auto n = seg.template get<std::uint64_t>();
      // On an object the position serves as a key: segment 3 finds the member "3".
      std::string key = std::to_string(n);
      for (const Json* v : working) {
        if (v->is_array()) {
          if (n < v->size()) next.push_back(&(*v)[static_cast<std::size_t>(n)]);
        } else if (v->is_object()) {
          auto it = v->find(key);
          if (it != v->end()) next.push_back(&*it);
        }
      }
    } else if (seg.is_string()) {
      const auto& s = seg.template get_ref<const std::string&>();
      // Compiled once per segment, not per value. When it is null for a non-empty segment, the
      // text is looked up as a literal key below.
      std::unique_ptr<RE2> re = s.empty() ? nullptr : compile_pattern(s);
      for (const Json* v : working) {
        if (s.empty()) {
          if (v->is_array()) {
            for (const auto& e : *v) next.push_back(&e);
          } else if (v->is_object()) {
            for (const auto& [k, e] : sorted_members(*v)) next.push_back(e);
          }
        } else if (re) {
          // Arrays are matched by the text of their elements, objects by their keys. A match
          // anywhere in the text counts unless the pattern has anchors.
          if (v->is_array()) {
            for (const auto& e : *v)
              if (RE2::PartialMatch(text_form(e), *re)) next.push_back(&e);
          } else if (v->is_object()) {
            for (const auto& [k, e] : sorted_members(*v))
              if (RE2::PartialMatch(*k, *re)) next.push_back(e);
          }
        } else if (v->is_object()) {
          auto it = v->find(s);
          if (it != v->end()) next.push_back(&*it);
        }
      }
    }
    // Also ends the walk for segments of other kinds, such as null, a fraction or a negative
    // number, since they add nothing to next.
    if (next.empty()) return {};
    working = std::move(next);
  }
  std::vector<Json> out;
  out.reserve(working.size());
  for (const Json* v : working) out.push_back(*v);
  return out;
}

}  // namespace

std::vector<nlohmann::json> resolve_source(const nlohmann::json& root, const std::vector<nlohmann::json>& segments) {
  return resolve(root, segments);
}

std::vector<nlohmann::ordered_json> resolve_source(const nlohmann::ordered_json& root,
                                                   const std::vector<nlohmann::ordered_json>& segments) {
  return resolve(root, segments);
}

}  // namespace ymradb::engine::source_resolver
