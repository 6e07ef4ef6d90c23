#include "src/app/template_migration.h"

#include "src/delivery/template.h"

namespace tessivar::app {
namespace {

std::string unescape(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    const char next = raw[++i];
    switch (next) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default:
        out += '\\';
        out += next;
    }
  }
  return out;
}

std::string escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

std::string rewrite_each_literals(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 5, "EACH(") != 0) {
      out += text[i++];
      continue;
    }
    out.append("EACH(");
    i += 5;
    while (std::size_t n = delivery::template_text::white_space_length(text, i)) {
      out.append(text.substr(i, n));
      i += n;
    }
    if (i >= text.size() || text[i] != '"') continue;
    out += '"';
    ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != '"') {
      i += (text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;  // an escaped quote does not end it
    }
    out += escape(delivery::template_text::upgrade_legacy_placeholders(unescape(text.substr(start, i - start))));
    if (i < text.size()) {
      out += '"';
      ++i;
    }
  }
  return out;
}

int migrate_destination_list(nlohmann::json& destinations) {
  if (!destinations.is_array()) return 0;
  int changed = 0;
  for (auto& destination : destinations) {
    if (!destination.is_object()) continue;
    auto config = destination.find("pluginConfig");
    if (config == destination.end() || !config->is_object()) continue;
    for (const char* field : {"template", "subject"}) {
      auto value = config->find(field);
      if (value == config->end() || !value->is_string()) continue;
      const auto& old_text = value->get_ref<const std::string&>();
      std::string new_text = rewrite_each_literals(old_text);
      if (new_text != old_text) {
        *value = std::move(new_text);
        ++changed;
      }
    }
  }
  return changed;
}

}  // namespace tessivar::app
