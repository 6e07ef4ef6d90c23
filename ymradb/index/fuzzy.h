#pragma once
// Tolerance for misspellings and sound-alike words: trigrams, trigram similarity, Jaro-Winkler,
// edit distance, Soundex and a simplified double metaphone. The indexing side and the query side
// use the same functions, since index keys and query keys are compared for equality.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ymradb::index {

namespace text {
// Full Unicode case mapping (one character may become several), locale-independent.
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);
// Splits at Unicode White_Space, dropping empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view s);
// Removes Unicode White_Space from both ends.
std::string_view trim(std::string_view s);
// Unicode scalar values of valid UTF-8 text.
std::u32string code_points(std::string_view s);
bool is_white_space(char32_t c);
}  // namespace text

namespace fuzzy {
// Distinct trigrams of the lower-cased words, each padded "  word ", in order of first occurrence.
std::vector<std::string> extract_trigrams(std::string_view text);
// Dice coefficient over the two trigram sets; 0.0 when both are empty.
double trigram_similarity(std::string_view a, std::string_view b);
double jaro_winkler(std::string_view a, std::string_view b);
// Optimal string alignment distance over characters (two rolling rows plus the one before).
std::uint64_t edit_distance(std::string_view a, std::string_view b);
// 0 below 3 bytes, 1 for 3 to 5, 2 from 6.
std::uint64_t auto_fuzziness(std::size_t query_bytes);
}  // namespace fuzzy

namespace phonetic {
std::string soundex(std::string_view text);
std::string double_metaphone(std::string_view text);
std::optional<std::string> double_metaphone_alt(std::string_view text);
}  // namespace phonetic

}  // namespace ymradb::index
