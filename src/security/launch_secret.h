#pragma once
// The launch secret: 32 random bytes drawn at every start that a caller must present to mint a
// token. It lives only in memory and in a file of the data directory readable by this user alone;
// the shell hands it to its own pages, local tools of the same user read the file. It is never
// served over HTTP and never logged.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>


namespace tessivar::security::launch_secret {

using Secret = std::array<std::uint8_t, 32>;

// The file in the data directory: the secret as 64 lower-case hexadecimal characters.
inline constexpr std::string_view kFileName = "launch-secret";
// The request header that carries it (the same 64 hexadecimal characters).
inline constexpr std::string_view kHeader = "X-Tessivar-Launch-Secret";
// The whole body of the 403 answer to a mint request without the right secret.
inline constexpr std::string_view kRefusal = "token minting requires the launch secret";

std::string to_hex(const Secret& secret);

// Writes the file with mode 0600 (replacing an earlier one atomically); returns its path.
std::expected<std::filesystem::path, std::string> write_file(const std::filesystem::path& data_dir,
                                                             const Secret& secret);

// Reads the hexadecimal text back from a data directory (for tools and tests of the same user).
std::expected<std::string, std::string> read_file(const std::filesystem::path& data_dir);

// Whether `presented` (the header's value) is the secret, compared in constant time.
bool matches(std::optional<std::string_view> presented, const Secret& secret);

}  // namespace tessivar::security::launch_secret
