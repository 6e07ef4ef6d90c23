#pragma once
// Path globs of API-key rules, matched against a whole absolute path: "?" one character and "*"
// any run, neither crossing "/"; "**" any run of path segments; "[...]" classes with ranges and
// "!" or "^" negation; "{a,b}" alternatives; "\" takes the next character literally; each "!" at
// the very start inverts the result once.
#include <string_view>

namespace ymradb::util {

bool glob_match(std::string_view glob, std::string_view path);

}  // namespace ymradb::util
