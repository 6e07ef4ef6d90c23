/*
 * Exercises the update feature from the service's answer to the staged build. Text tests cover
 * reading version answers and manifests, ordering versions and building service addresses. The
 * first fixture registers a signing key under the id "loopback" and serves signed answers from a
 * local fake service, so a check runs through request, parsing, signature and version comparison.
 * The second fixture extends it with a temporary install directory and a recording relauncher,
 * then reads progress lines on a second thread while an update is applied. The last test drives
 * the bounded progress queue directly.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "src/security/sig.h"
#include "src/update/apply.h"
#include "src/update/check.h"
#include "src/update/records.h"
#include "support/fake_service.h"
#include "support/test_signer.h"

namespace tessivar::update {
namespace {

// The endpoint is captured by value, so the returned lookup stays valid after this call and can be
// stored in an Installer. Every other variable name reads as unset, which keeps the real
// environment out of the tests.
app::EnvLookup endpoint_env(std::optional<std::string> endpoint) {
  return [endpoint](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TESSIVAR_UPDATE_ENDPOINT") return endpoint;
    return std::nullopt;
  };
}

// ---- records --------------------------------------------------------------------------------------

TEST(VersionResponse, ReadsTheFieldsAndSkipsOthers) {
  // The text ends in a space after the closing brace, which is allowed, while a second value there
  // is a fault in the table further down.
  auto r = VersionResponse::parse(
      R"({"version":"0.12.0","channel":"beta","released_at":"2026-05-13T23:23:00.5+02:00","size":-1,)"
      R"("signed_manifest":{"version":"0.12.0","b":1,"a":[2]},"signature":null,"platform":"linux-x86_64"} )");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->version, "0.12.0");
  // The +02:00 offset is taken off to reach UTC, so 23:23 becomes 21:23, and the fraction .5 is
  // written back with three digits.
  EXPECT_EQ(format_instant(*r->released_at), "2026-05-13T21:23:00.500Z");
  EXPECT_EQ(r->size, -1);
  // The manifest's members come back sorted by key, because nlohmann::json keeps objects in key
  // order; the order in the answer is lost.
  EXPECT_EQ(r->signed_manifest->dump(), R"({"a":[2],"b":1,"version":"0.12.0"})");
  EXPECT_FALSE(r->signature);
  EXPECT_EQ(r->platform, "linux-x86_64");
  auto only = VersionResponse::parse(R"({"version":"1"})").value();
  EXPECT_FALSE(only.size || only.signed_manifest || only.key_id || only.released_at || only.download_url);
  // An explicit null counts as an absent manifest, not as a manifest holding a JSON null.
  // Otherwise a check would go on to verify a null envelope.
  EXPECT_FALSE(VersionResponse::parse(R"({"version":"1","signed_manifest":null})")->signed_manifest);
}

TEST(VersionResponse, UnreadableAnswers) {
  // Expected texts are prefixes, since the reader may append a position. The second number is
  // 2^63, one above the largest i64, and 12.0 is refused although its value is whole. The
  // released_at case also lacks a version, yet the bad instant is what gets reported.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"version":"1","size":12.0})", "invalid type: floating point `12.0`, expected i64"},
      {R"({"version":"1","size":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"released_at":"x"})", "input contains invalid characters"},
      {R"({"size":1})", "missing field `version`"},
      {R"({"version":"1","version":"2"})", "duplicate field `version`"},
      {R"({"version":"1"} {})", "trailing characters"},
      {"<html>", "expected value"},
  };
  for (const auto& [body, message] : cases) {
    auto r = VersionResponse::parse(body);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().message.starts_with(message)) << body << " -> " << r.error().to_string();
  }
  // The brackets are balanced and the JSON is otherwise well formed, so the 200 levels of nesting
  // are what makes this fail.
  std::string deep = R"({"version":"1","signed_manifest":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_FALSE(VersionResponse::parse(deep));
}

TEST(SignedManifest, ReadsPlatformsFromAValue) {
  auto m = SignedManifest::from_value(nlohmann::json::parse(
      R"({"version":"0.12.0","x":1,"platforms":{"linux-x86_64":{"file":"t.bin","size":null,"sha256":"ab"}}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->platforms.at("linux-x86_64").file, "t.bin");
  EXPECT_FALSE(m->platforms.at("linux-x86_64").size);
  // A missing platforms member gives an empty map, whereas a null one is a type fault in the table
  // below.
  EXPECT_TRUE(SignedManifest::from_value(nlohmann::json::parse(R"({"version":"1"})"))->platforms.empty());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"platforms":null})", "invalid type: null, expected a map"},
      {R"({"platforms":{"a":{"file":"f"}}})", "missing field `sha256`"},
      {R"({"platforms":{"a":{"sha256":"s"}}})", "missing field `file`"},
      {R"({"platforms":{"a":{"file":"f","sha256":"s","size":1.5}}})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"version":2})", "invalid type: integer `2`, expected a string"},
      {R"([])", "invalid length 0, expected struct SignedManifest with 2 elements"},
  };
  // The value was parsed beforehand, so these messages have no line or column and can be compared
  // whole.
  for (const auto& [text, message] : cases)
    EXPECT_EQ(SignedManifest::from_value(nlohmann::json::parse(text)).error().to_string(), message) << text;
}

// The two expected texts show two kinds of optional member. Fields up to error are always written,
// as null when unset, while signed_manifest and signature appear only once they have a value. The
// key id is unset in both cases and is not written at all.
TEST(UpdateStatus, WritesItsKeysInOrder) {
  EXPECT_EQ(UpdateStatus::initial().to_json(),
            R"({"available":false,"current_version":"0.11.1","latest_version":null,"release_notes_url":null,)"
            R"("download_url":null,"size":null,"sha256":null,"platform":"linux-x86_64","last_checked":null,"error":null})");
  UpdateStatus s = UpdateStatus::initial();
  s.size = -1;
  s.signed_manifest = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  s.signature = "c2ln";
  s.last_checked = Instant(std::chrono::seconds(1778661765));
  EXPECT_EQ(s.to_json(),
            R"({"available":false,"current_version":"0.11.1","latest_version":null,"release_notes_url":null,)"
            R"("download_url":null,"size":-1,"sha256":null,"platform":"linux-x86_64","last_checked":"2026-05-13T08:42:45Z",)"
            R"("error":null,"signed_manifest":{"a":{"b":3,"y":2},"z":1},"signature":"c2ln"})");
}

// Fractions are written in groups of three digits, using the fewest groups that lose nothing. 250
// ms gives .250, and 123456700 ns needs all nine digits because its last group is 700; the
// trailing zeros are not trimmed.
TEST(UpdateStatus, InstantsWithTheShortestExactFraction) {
  using namespace std::chrono;
  const Instant base(seconds(1778661765));
  EXPECT_EQ(format_instant(base + milliseconds(250)), "2026-05-13T08:42:45.250Z");
  EXPECT_EQ(format_instant(base + microseconds(123456)), "2026-05-13T08:42:45.123456Z");
  EXPECT_EQ(format_instant(base + nanoseconds(123456700)), "2026-05-13T08:42:45.123456700Z");
}

// ---- versions and addresses -----------------------------------------------------------------------

TEST(Versions, NewerThanTheRunningOne) {
  // Semantic-version precedence; what cannot be read as a version is never newer.
  const std::pair<std::string_view, bool> cases[] = {
      {"0.11.2", true},  {"0.12.0", true},      {"1.0.0", true},        {"0.11.1", false},
      {"0.9.9", false},  {"0.11.1.9", false},   {"0.11.10", true},      {"1.0", false},
      {"0.11", false},   {"0.12.0-beta", true}, {"v0.10.0", false},     {"+0.+12.+0", false},
      {"0.9.4294967296", false}, {"0..1", false},
      {"0.9.0-rc.1", false}, {"0.2.0+b5", false}, {"0.11.1-1", false},  {"0.11.1+b5", false},
      {"0.100.0-rc.1", true}, {"0.11.2-rc.1", true}, {"99999999999999999999.0.0", true},
      {"0.012.0", false},    {"0.12.0-", false},  {"0.12.0-01", false}, {"0.12.0+", false},
  };
  // Parts compare as numbers, so 0.11.10 beats 0.11.1. A pre-release ranks below its own release,
  // which makes 0.11.1-1 older, and build metadata does not count, so 0.11.1+b5 is equal. The
  // twenty-digit major exceeds 64 bits and must still rank higher instead of wrapping or being
  // refused. A leading zero, as in 0.012.0, makes the text unreadable.
  for (const auto& [offered, newer] : cases) EXPECT_EQ(is_newer_version(offered, "0.11.1"), newer) << offered;
  // Pre-releases among themselves: numeric identifiers by value and below alphanumeric ones; more
  // identifiers rank higher when the shared ones are equal.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"};
  // Each neighbouring pair is tried both ways, so a comparison that treats the two as equal fails
  // as well. The bound i + 1 keeps the second index inside the array.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_TRUE(is_newer_version(ascending[i + 1], ascending[i])) << ascending[i + 1] << " > " << ascending[i];
    EXPECT_FALSE(is_newer_version(ascending[i], ascending[i + 1])) << ascending[i] << " > " << ascending[i + 1];
  }
  EXPECT_FALSE(is_newer_version("0.12.0", "not a version"));  // nothing is newer than what cannot be read
}

TEST(Versions, ServiceAddresses) {
  // All trailing slashes are removed before the path is appended, so two slashes after the port
  // still give a single one.
  EXPECT_EQ(version_url(endpoint_env("http://h:1//")), "http://h:1/api/version");
  EXPECT_EQ(version_url(endpoint_env("")), std::string(kDefaultServiceBase) + "/api/version");
  EXPECT_EQ(version_url(endpoint_env(std::nullopt)), std::string(kDefaultServiceBase) + "/api/version");
  // A value made only of slashes is not treated as unset: it strips down to nothing and leaves a
  // path without scheme or host. NetworkFailures uses the same value to make the request fail.
  EXPECT_EQ(version_url(endpoint_env("///")), "/api/version");
  EXPECT_EQ(downloads_base(endpoint_env("http://h:1///")), "http://h:1/downloads/");
  EXPECT_EQ(downloads_base(endpoint_env("")), std::string(kDefaultServiceBase) + "/downloads/");
}

// ---- the check against a fake update service -------------------------------------------------------

class UpdateService : public ::testing::Test {
 protected:
  // The trust keys are shared beyond this object, so keys left by another test are cleared before
  // this one is registered. The callback reads signer_ through this, which works here because
  // members are built before the constructor body runs.
  UpdateService() {
    security::sig::reset_trust_keys_for_testing();
    security::sig::register_test_key(
        true, [this](const char*) -> std::optional<std::string> { return "loopback:" + signer_.public_hex(); });
  }
  // The registered callback points into this object, so the reset must happen here, while signer_
  // still exists; members are destroyed only after this body.
  ~UpdateService() override { security::sig::reset_trust_keys_for_testing(); }

  // The nested braces become JSON objects, giving one entry under linux-x86_64. Apply looks for
  // that platform name and reports an error when the envelope has no entry for it.
  nlohmann::json envelope(const std::string& version, const std::string& file, const std::string& sha,
                          std::size_t size = 4) {
    return {{"version", version}, {"platforms", {{"linux-x86_64", {{"file", file}, {"sha256", sha}, {"size", size}}}}}};
  }
  // A signed answer for `version` whose envelope says `envelope_version`.
  std::string answer(const std::string& version, const nlohmann::json& env) {
    // Only env is signed. The outer fields, including version, lie outside the signature, so a
    // test can announce one version and sign another while the signature itself stays valid.
    nlohmann::json r = {{"version", version},        {"release_notes_url", "https://notes"}, {"download_url", "https://dl"},
                        {"size", 4},                  {"sha256", "abcd"},                     {"signed_manifest", env},
                        {"key_id", "loopback"},       {"signature", signer_.sign_base64(env)}};
    return r.dump();
  }

  test_sig::Signer signer_;
};

TEST_F(UpdateService, EveryOutcomeOfACheck) {
  // The handler may run on another thread than the test body, so next is read and replaced under
  // this mutex.
  std::mutex mu;
  test_http::FakeAnswer next;
  test_http::FakeService service([&](const std::string&, const std::string&) {
    std::lock_guard l(mu);
    return next;
  });
  // The inner block releases the mutex before run_check starts. If it were still held, the handler
  // would wait for the lock while the check waited for its answer.
  auto check = [&](test_http::FakeAnswer a) {
    {
      std::lock_guard l(mu);
      next = std::move(a);
    }
    return run_check(endpoint_env(service.base() + "/"));
  };
  const auto env = envelope("0.12.0", "t.bin", "ab");
  const std::string good = answer("0.12.0", env);

  auto s = check({200, "OK", good});
  EXPECT_TRUE(s.available);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.latest_version, "0.12.0");
  EXPECT_EQ(s.release_notes_url, "https://notes");
  EXPECT_EQ(s.size, 4);
  EXPECT_EQ(s.key_id, "loopback");
  EXPECT_TRUE(s.last_checked);
  // The base was passed with an extra slash, yet the requested path has just one, followed by the
  // system and architecture.
  EXPECT_EQ(service.targets().back(), "/api/version?os=linux&arch=x86_64");

  // These two codes mean that there is no release to offer. The check counts as completed, so
  // last_checked is set and no error is shown, even though the body is not JSON.
  for (int code : {404, 503}) {
    s = check({code, "X", "nothing"});
    EXPECT_FALSE(s.available);
    EXPECT_FALSE(s.error) << code;
    EXPECT_TRUE(s.last_checked);
    EXPECT_FALSE(s.latest_version);
  }
  // Other codes are errors and leave last_checked unset. 204 is included because a success code
  // without an answer is still not usable.
  for (int code : {500, 204}) {
    s = check({code, "X", ""});
    EXPECT_EQ(s.error, "server returned " + std::to_string(code));
    EXPECT_FALSE(s.last_checked);
  }
  // Not JSON, and JSON that is no version answer: the client's text alone, without the reader's detail.
  for (const char* unreadable : {"<html>", "{}", R"({"size":1})", R"({"version":"1","size":12.0})"}) {
    s = check({200, "OK", unreadable});
    EXPECT_EQ(s.error, "parse: error decoding response body") << unreadable;
    EXPECT_FALSE(s.last_checked);
  }

  // Verified but not newer.
  s = check({200, "OK", answer("0.11.1", envelope("0.11.1", "t", "ab"))});
  // An equal version is reported as the latest one but is not offered, and this is no error.
  EXPECT_FALSE(s.available);
  EXPECT_FALSE(s.error);
  EXPECT_EQ(s.latest_version, "0.11.1");
  // Verified but not a version at all.
  s = check({200, "OK", answer("1.0", envelope("1.0", "t", "ab"))});
  EXPECT_FALSE(s.available);
  // The signature holds and both versions agree on 1.0, so the check gets as far as comparing;
  // with only two parts the text cannot be ordered, and that is reported instead of passing as not
  // newer.
  EXPECT_EQ(s.error, "version: not a semantic version");

  // Answered but not verified: the answer's fields are kept.
  s = check({200, "OK", answer("0.12.1", env)});
  // The envelope was signed for 0.12.0 and the answer announces 0.12.1. The signature is valid, so
  // it is the comparison of the two versions that stops the offer.
  EXPECT_EQ(s.error, "signature: envelope version 0.12.0 != announced 0.12.1");
  EXPECT_FALSE(s.available);
  EXPECT_EQ(s.latest_version, "0.12.1");
  EXPECT_EQ(s.download_url, "https://dl");
  // An answer that was read but not verified still counts as a completed check, unlike an
  // unreadable one, which leaves this unset.
  EXPECT_TRUE(s.last_checked);

  s = check({200, "OK", R"({"version":"0.12.0","platform":"other"})"});
  EXPECT_EQ(s.error, "signature: response lacks signed_manifest");
  EXPECT_EQ(s.platform, "other");

  // An unsigned member added after signing.
  auto tampered = nlohmann::json::parse(good);
  // The signature covers the whole envelope, so even a member the manifest reader would skip
  // breaks it.
  tampered["signed_manifest"]["note"] = "added";
  s = check({200, "OK", tampered.dump()});
  EXPECT_EQ(s.error, "signature: ed25519 verification failed");
}

TEST_F(UpdateService, NetworkFailures) {
  // The address becomes a bare /api/version, which is no absolute URL, so the request fails while
  // it is being built.
  auto s = run_check(endpoint_env("///"));
  EXPECT_TRUE(s.error->starts_with("network: builder error")) << *s.error;
  // A port nobody listens on.
  int port = 0;
  {
    // The service exists only to be given a free port. It is destroyed at the end of this block,
    // so the following check finds nothing listening there.
    test_http::FakeService gone([](const std::string&, const std::string&) { return test_http::FakeAnswer{}; });
    port = gone.port();
  }
  s = run_check(endpoint_env("http://127.0.0.1:" + std::to_string(port)));
  EXPECT_TRUE(s.error->starts_with("network: error sending request for url (http://127.0.0.1:" + std::to_string(port) +
                                   "/api/version?os=linux&arch=x86_64)"))
      << *s.error;
  EXPECT_FALSE(s.last_checked);
  EXPECT_EQ(s.current_version, "0.11.1");
}

TEST_F(UpdateService, EnvelopeVerificationMessages) {
  const auto env = envelope("0.12.0", "t", "ab");
  const std::string sig = signer_.sign_base64(env);
  // Turns the result into text so that success and each failure are compared the same way. The
  // announced version defaults to the one in env, leaving the other arguments to decide the
  // outcome.
  auto why = [&](std::optional<nlohmann::json> e, std::optional<std::string> key, std::optional<std::string> s,
                 std::string announced = "0.12.0") {
    auto r = verify_signed_manifest(e, key, s, announced);
    return r ? std::string("ok") : r.error();
  };
  EXPECT_EQ(why(env, "loopback", sig), "ok");
  // With everything missing, the manifest is named first, then the key id, then the signature. The
  // next two lines add one piece at a time to pin that order.
  EXPECT_EQ(why(std::nullopt, std::nullopt, std::nullopt), "response lacks signed_manifest");
  EXPECT_EQ(why(env, std::nullopt, std::nullopt), "response lacks key_id");
  EXPECT_EQ(why(env, "loopback", std::nullopt), "response lacks signature");
  EXPECT_EQ(why(env, "other", sig), "unknown key_id: other");
  // The number is 2^53, one above the largest integer JSON numbers hold exactly. The signature
  // does not belong to this envelope either, so the message also shows that canonicalizing comes
  // before verifying.
  EXPECT_EQ(why(nlohmann::json{{"n", 9007199254740992ull}}, "loopback", sig),
            "canonicalize envelope: u64 must be less than JSON max safe integer");
  EXPECT_EQ(why(env, "loopback", "abc"), "decode signature: Invalid padding");
  // The text is valid base64 but decodes to 63 bytes, so the length check has to refuse it before
  // the 64-byte signature is verified.
  EXPECT_EQ(why(env, "loopback", test_sig::Signer::base64(std::vector<std::uint8_t>(63, 1))),
            "signature wrong length: expected 64, got 63");
  EXPECT_EQ(why(env, "loopback", ""), "signature wrong length: expected 64, got 0");
  // This signature is well formed and from the right key, but for an envelope whose file is named
  // u instead of t.
  auto other_sig = signer_.sign_base64(envelope("0.12.0", "u", "ab"));
  EXPECT_EQ(why(env, "loopback", other_sig), "ed25519 verification failed");
  // Both remaining envelopes are signed correctly, so verification passes and the later steps are
  // reached: reading the manifest, then requiring its version.
  nlohmann::json bad = {{"version", "0.12.0"}, {"platforms", nullptr}};
  EXPECT_EQ(why(bad, "loopback", signer_.sign_base64(bad)), "parse signed envelope: invalid type: null, expected a map");
  nlohmann::json no_version = {{"platforms", nlohmann::json::object()}};
  EXPECT_EQ(why(no_version, "loopback", signer_.sign_base64(no_version)), "envelope lacks version field");
}

// ---- apply ----------------------------------------------------------------------------------------

class Apply : public UpdateService {
 protected:
  // The process id in the name keeps test processes running at the same time apart, and the
  // removal clears what an earlier run with the same id may have left.
  Apply() {
    dir_ = std::filesystem::temp_directory_path() / ("tessivar-apply-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "bin");
    std::ofstream(dir_ / "bin" / "tessivar") << "old build";
    build_ = std::string(300000, 'n');
  }
  ~Apply() override { std::filesystem::remove_all(dir_); }

  // Replaces everything that would touch the running program: its path, its process id and the
  // relaunch, which is only recorded in relaunched_. The lambdas hold this, so the installer must
  // not outlive the fixture.
  Installer installer(const std::string& base) {
    Installer i;
    i.executable_path = [this]() -> std::expected<std::filesystem::path, std::string> { return dir_ / "bin" / "tessivar"; };
    i.process_id = [] { return 4242u; };
    i.spawn_relauncher = [this](std::uint32_t pid, const std::filesystem::path& exe,
                                const std::filesystem::path& staged) -> std::expected<void, std::string> {
      relaunched_ = std::to_string(pid) + " " + exe.string() + " " + staged.string();
      return {};
    };
    i.env = endpoint_env(base);
    return i;
  }
  // Builds the status a successful check would leave. The version is copied from the envelope and
  // the envelope is signed as passed in, so callers must finish editing it before this call.
  UpdateStatus status_for(const nlohmann::json& env) {
    UpdateStatus s = UpdateStatus::initial();
    s.available = true;
    s.latest_version = env["version"];
    s.signed_manifest = env;
    s.key_id = "loopback";
    s.signature = signer_.sign_base64(env);
    return s;
  }
  // Applies the update on this thread while a second one collects the progress lines. The queue is
  // bounded, so without a reader a long download could block in send. On success *error is left
  // untouched and keeps any text from an earlier run.
  std::vector<std::string> run(const UpdateStatus& s, const Installer& inst, std::string* error = nullptr) {
    auto q = std::make_shared<ProgressQueue>(kProgressCapacity);
    std::vector<std::string> lines;
    std::thread reader;
    {
      // The sender lives in this inner block so that it is gone before the join. Its end closes
      // the queue, which is the reader's only way out of its loop; joining inside the block would
      // hang.
      std::optional<ProgressSender> sender{ProgressSender(q)};
      reader = std::thread([&] {
        std::string line;
        while (true) {
          // A promise can be fulfilled only once, so each round makes a new one. When no line is
          // ready, the reader sleeps until the callback fires and then asks the queue again.
          std::promise<void> woke;
          auto t = q->try_take(line, [&woke] { woke.set_value(); });
          if (t == ProgressQueue::Take::Closed) return;
          if (t == ProgressQueue::Take::Line) lines.push_back(line);
          else woke.get_future().wait();
        }
      });
      auto r = apply_update(s, sender, inst);
      if (!r && error) *error = r.error().description;
    }
    reader.join();
    return lines;
  }

  std::filesystem::path dir_;
  std::string build_;
  std::string relaunched_;
};

TEST_F(Apply, DownloadsVerifiesStagesAndHandsOver) {
  // The file name from the envelope may contain a directory: builds/t.bin is requested below
  // /downloads/.
  test_http::FakeService service([&](const std::string&, const std::string& target) {
    if (target == "/downloads/builds/t.bin") return test_http::FakeAnswer{200, "OK", build_, "application/octet-stream"};
    return test_http::FakeAnswer{404, "Not Found", ""};
  });
  std::string upper = security::sig::sha256_hex(build_);
  // An upper-case digest in the envelope must match the computed one. The cast to unsigned char is
  // needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto lines = run(status_for(envelope("0.12.0", "builds/t.bin", upper, build_.size())), installer(service.base() + "//"));
  // The number of downloading lines depends on how the data arrives, so only the first and the
  // last four are checked. The assertion keeps the index size() - 4 in range.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines.front(), R"({"phase":"downloading","bytes":0,"total":300000})" "\n");
  EXPECT_EQ(lines[lines.size() - 4], R"({"phase":"downloading","bytes":300000,"total":300000})" "\n");
  EXPECT_EQ(lines[lines.size() - 3], R"({"phase":"verifying"})" "\n");
  EXPECT_EQ(lines[lines.size() - 2], R"({"phase":"staging"})" "\n");
  EXPECT_EQ(lines.back(), R"({"phase":"complete"})" "\n");
  // The new build is staged beside the executable under its name plus .new, and the old file stays
  // in place for the relauncher to deal with.
  const auto staged = dir_ / "bin" / "tessivar.new";
  EXPECT_EQ(relaunched_, "4242 " + (dir_ / "bin" / "tessivar").string() + " " + staged.string());
  std::ifstream f(staged, std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), build_);
  // A downloaded file is not executable by default, so staging has to add the permission or the
  // relaunched program could not start.
  EXPECT_NE(std::filesystem::status(staged).permissions() & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

TEST_F(Apply, FailuresEndWithOneErrorAndNoRelaunch) {
  test_http::FakeService service([&](const std::string&, const std::string& target) {
    if (target == "/downloads/t.bin") return test_http::FakeAnswer{200, "OK", build_, "application/octet-stream", false};
    return test_http::FakeAnswer{404, "Not Found", "missing"};
  });
  const std::string base = service.base();
  const std::string sha = security::sig::sha256_hex(build_);
  const auto staged = (dir_ / "bin" / "tessivar.new").string();
  // Stands in for a file left by a previous run, so the 404 case can show that a refused download
  // does not truncate it.
  std::ofstream(staged) << "earlier attempt";

  std::string error;
  auto lines = run(status_for(envelope("0.12.0", "gone.bin", sha, build_.size())), installer(base), &error);
  // The description gives only the outer step, with address and target. The cause, the 404, is
  // checked by calling download_to_file directly below.
  EXPECT_EQ(error, "download " + base + "/downloads/gone.bin -> " + staged);
  EXPECT_TRUE(lines.empty());
  {
    std::ifstream f(staged);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(f)), {}), "earlier attempt");
  }
  EXPECT_EQ(download_to_file(base + "/downloads/gone.bin", staged, std::nullopt, 1000).error(),
            "download returned 404 Not Found");

  // Without a content length every downloading line says total 0; a wrong digest stops before staging.
  lines = run(status_for(envelope("0.12.0", "t.bin", std::string(64, '0'), build_.size())), installer(base), &error);
  EXPECT_EQ(error, "sha256 verify failed for " + staged);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), R"({"phase":"downloading","bytes":0,"total":0})" "\n");
  EXPECT_EQ(lines.back(), R"({"phase":"verifying"})" "\n");
  // Here the download did replace the earlier file, so the failed digest must remove it.
  EXPECT_FALSE(std::filesystem::exists(staged)) << "the build that failed its digest stayed beside the executable";
  // The temporary stream is closed at the end of this statement, so the file is complete when it
  // is hashed on the next line.
  std::ofstream(staged, std::ios::binary) << build_;
  EXPECT_EQ(verify_file_sha256(staged, sha + "0").error(), "sha256 mismatch: expected " + sha + "0, got " + sha);

  auto other_platform = envelope("0.12.0", "t.bin", sha, build_.size());
  // Moves the entry to another platform name before status_for signs it, so the signature is valid
  // and the lookup is what fails.
  other_platform["platforms"] = {{"windows-x86_64", other_platform["platforms"]["linux-x86_64"]}};
  run(status_for(other_platform), installer(base), &error);
  EXPECT_EQ(error, "signed envelope has no entry for platform linux-x86_64");

  auto unknown_key = status_for(envelope("0.12.0", "t.bin", sha, build_.size()));
  // The status still says available, yet applying verifies the signature again and does not rely
  // on the earlier check. No progress line appears, so this happens before the download starts.
  unknown_key.key_id = "retired";
  EXPECT_TRUE(run(unknown_key, installer(base), &error).empty());
  EXPECT_EQ(error, "manifest signature verify failed at apply time");

  auto no_version = status_for(envelope("0.12.0", "t.bin", sha, build_.size()));
  no_version.latest_version.reset();
  run(no_version, installer(base), &error);
  EXPECT_EQ(error, "no latest_version in update info");

  auto inst = installer(base);
  inst.spawn_relauncher = [](std::uint32_t, const auto&, const auto&) -> std::expected<void, std::string> {
    return std::unexpected("No such file or directory (os error 2)");
  };
  lines = run(status_for(envelope("0.12.0", "t.bin", sha, build_.size())), inst, &error);
  // The system's text stays out of the description. The last line is staging, because complete is
  // sent only after the relauncher has started.
  EXPECT_EQ(error, "failed to spawn relauncher");
  EXPECT_EQ(lines.back(), R"({"phase":"staging"})" "\n");
  // Covers all the runs above: none of the earlier failures reached the recording relauncher.
  EXPECT_TRUE(relaunched_.empty());
}

TEST(ProgressQueueTest, ASlowReaderHoldsTheSenderAndAGoneReaderReleasesIt) {
  // With room for two lines, the third send has to wait until one is taken.
  auto q = std::make_shared<ProgressQueue>(2);
  ProgressSender sender(q);
  sender.send(UpdateProgress::of(UpdateProgress::Phase::Verifying));
  sender.send(UpdateProgress::of(UpdateProgress::Phase::Staging));
  std::atomic<bool> third_sent{false};
  std::thread t([&] {
    sender.send(UpdateProgress::error("x\"y"));
    third_sent = true;
  });
  // Gives the thread time to reach the blocked send. A slow start could only hide a fault here,
  // not make a correct queue fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(third_sent);  // the queue is full
  std::string line;
  EXPECT_EQ(q->try_take(line, [] {}), ProgressQueue::Take::Line);
  // Returns only if taking one line woke the blocked sender; otherwise the test hangs here.
  t.join();
  EXPECT_TRUE(third_sent);
  // The first take removed verifying, this one removes staging, and the next leaves the error line
  // in the variable.
  q->try_take(line, [] {});
  q->try_take(line, [] {});
  EXPECT_EQ(line, R"({"phase":"error","message":"x\"y"})" "\n");
  // Once the receiver is closed, sends return at once. Ten of them exceed the capacity of two, so
  // a sender that still waited would hang.
  q->close_receiver();
  for (int i = 0; i < 10; ++i) sender.send(UpdateProgress::of(UpdateProgress::Phase::Complete));  // never waits
  sender.reset();
  EXPECT_EQ(q->try_take(line, [] {}), ProgressQueue::Take::Closed);
}

}  // namespace
}  // namespace tessivar::update
