/*
 * Checks how a session's captured screenshot and comments reach the configured destinations. The
 * first group stores two configuration documents in the database, the destination list and the
 * list of ids to send automatically, and checks which destinations load_phase_destinations picks
 * for each phase. The second group hands such destinations to dispatch_auto_send, dispatch_one or
 * a single runner, then looks at the files written, the messages on a subscribed channel, the
 * returned outcome and the log. Configuration must be stored before the load and a channel
 * subscribed before the send, as both are read at the time of the call.
 */
#include "src/delivery/auto_send.h"

#include <filesystem>
#include <fstream>

#include "src/delivery/channels.h"
#include "src/delivery/file_delivery.h"
#include "tests/app/store/store_fixture.h"
#include "ymradb/util/log.h"

namespace tessivar::delivery::auto_send {
namespace {

using nlohmann::json;
using AutoSend = testing::StateDbTest;

constexpr std::string_view kFilePlugin = "org.ymra.tessivar.file";
constexpr std::string_view kChannelPlugin = "org.ymra.tessivar.claude.destination";

// Keeps order and repeats, so comparing with it also checks the order of delivery and that a
// doubled id stays doubled.
std::vector<std::string> ids_of(const std::vector<Destination>& list) {
  std::vector<std::string> ids;
  for (const auto& d : list) ids.push_back(d.id);
  return ids;
}

// Selection follows the order of destinationIDs, not that of the destination list. A destination
// belongs to Capture only when send_on is exactly "capture"; other values, and a null
// configuration, fall to Processed. So C, with "Capture", is sent in the later phase.
TEST_F(AutoSend, PhaseSelectionTable) {
  auto db = open();
  // Each entry isolates one rule. The channel plugin ch asks for capture but is still run as
  // Processed. Only a boolean false disables, so off is dropped while on, with the string "false",
  // stays. An absent pluginConfig removes nocfg from both phases, whereas an explicit null keeps
  // nullcfg. The last two entries have no string id and must not upset the rest.
  const std::string destinations = R"([
    {"id":"a","name":"A","pluginID":"org.ymra.tessivar.file","pluginConfig":{"send_on":"capture"},"enabled":true},
    {"id":"p","name":"P","pluginID":"org.ymra.tessivar.file","pluginConfig":{"send_on":"processed"},"enabled":true},
    {"id":"C","pluginID":"x","pluginConfig":{"send_on":"Capture"}},
    {"id":"ch","pluginID":"org.ymra.tessivar.claude.destination","pluginConfig":{"send_on":"capture"}},
    {"id":"off","pluginID":"x","pluginConfig":{"send_on":"capture"},"enabled":false},
    {"id":"on","pluginID":"x","pluginConfig":{"send_on":"capture"},"enabled":"false"},
    {"id":"nocfg","pluginID":"x","enabled":true},
    {"id":"nullcfg","pluginID":5,"pluginConfig":null},
    {"id":"a","name":"second a","pluginID":"y","pluginConfig":{}},
    {"id":7,"pluginConfig":{}},
    "junk"
  ])";
  put_text(db, "/config/destinations.json", destinations);
  struct Case {
    const char* auto_send;  // nullptr: no document
    std::vector<std::string> capture;
    std::vector<std::string> processed;
    // Counts the warnings about id x from one load; a case loads once per phase, so the check
    // doubles it.
    int warnings_per_phase;
  };
  // The case without a document has to come first, because each later case leaves its document in
  // the database for the next to overwrite. Repeated ids are kept, a number among the ids is
  // passed over, and the enabled switch of this document also yields only to a boolean false. A
  // wrong shape or cut-off JSON selects nothing instead of failing.
  const Case cases[] = {
      {nullptr, {}, {}, 0},
      {R"({"destinationIDs":["a","a","p"]})", {"a", "a"}, {"p"}, 0},
      {R"({"destinationIDs":["C","ch","off","on","nocfg","nullcfg"]})", {"on"}, {"C", "ch", "nullcfg"}, 0},
      {R"({"destinationIDs":["x","a"]})", {"a"}, {}, 1},
      {R"({"destinationIDs":["a"],"enabled":"false"})", {"a"}, {}, 0},
      {R"({"destinationIDs":["a",7,"p"],"enabled":true})", {"a"}, {"p"}, 0},
      {R"({"enabled":false,"destinationIDs":["a"]})", {}, {}, 0},
      {R"({"destinationIDs":"a"})", {}, {}, 0},
      {R"(["a"])", {}, {}, 0},
      {R"({"destinationIDs":[)", {}, {}, 0},
  };
  for (const auto& c : cases) {
    if (c.auto_send) {
      put_text(db, "/config/auto-send-destinations.json", c.auto_send);
    }
    // A new capture for each case keeps warnings of earlier cases out of the count.
    ymradb::log::Capture logs;
    EXPECT_EQ(ids_of(load_phase_destinations(db, "s1", AutoSendPhase::Capture)), c.capture) << c.auto_send;
    EXPECT_EQ(ids_of(load_phase_destinations(db, "s1", AutoSendPhase::Processed)), c.processed) << c.auto_send;
    // With ["x","a"] both loads meet the unknown x, so one warning per phase makes two, and a is
    // still returned.
    EXPECT_EQ(logs.find("[auto-send] destination id x not found, skipping", "tessivar::auto_send").size(),
              static_cast<std::size_t>(2 * c.warnings_per_phase))
        << c.auto_send;
  }
  // The first of two destinations with one id is the one returned, with all it needs to run.
  put_text(db, "/config/auto-send-destinations.json", R"({"destinationIDs":["a"]})");
  auto a = load_phase_destinations(db, "s1", AutoSendPhase::Capture);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].name, "A");
  // The second entry called a has an empty configuration, so this value can only come from the
  // first.
  EXPECT_EQ(a[0].plugin_config, json({{"send_on", "capture"}}));
}

// A missing destination list is treated like an empty one. The warning comes once per occurrence
// of an id, so x listed twice gives two records from one load.
TEST_F(AutoSend, NoDestinationListMeansEveryIdIsMissing) {
  auto db = open();
  put_text(db, "/config/auto-send-destinations.json", R"({"destinationIDs":["x","x"]})");
  ymradb::log::Capture logs;
  EXPECT_TRUE(load_phase_destinations(db, "s1", AutoSendPhase::Capture).empty());
  EXPECT_EQ(logs.find("[auto-send] destination id x not found, skipping").size(), 2u);
}

// Gives the dispatch tests an output folder below the test's own directory. The folder is only
// named here, not created, so a successful write also shows that file delivery makes it.
class Dispatch : public testing::StateDbTest {
 protected:
  std::filesystem::path out() const { return dir_ / "out"; }
  // Reads in binary so that the bytes compare unchanged. A file that cannot be opened reads as an
  // empty string, which then fails the comparison with real contents.
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(Dispatch, RunsDestinationsInOrderAndOneFailureDoesNotStopTheNext) {
  auto db = open();
  // This image is lent to the call and never stored under session-1, so the bytes found in the
  // file later must have come from the argument.
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 1, 2, 3};
  auto registry = std::make_shared<ChannelRegistry>();
  // The receiver has to exist before the dispatch and outlive it, or "assistant" would be reported
  // missing like "gone".
  auto rx = registry->subscribe("assistant");
  // Two entries that cannot deliver come before two that can. The path of bad runs through a-file,
  // a regular file, so its folder cannot be made; x1 has an unknown plugin. The file template uses
  // single braces and the channel template double ones, and the number among the channel names
  // must be dropped.
  std::vector<Destination> list = {
      {"bad", "", std::string(kFilePlugin), json{{"path", (dir_ / "a-file" / "sub").string()}}, true},
      {"x1", "", "x", json::object(), true},
      {"f1", "", std::string(kFilePlugin), json{{"path", out().string()}, {"template", "{session_id}-{date}.bin"}}, true},
      {"c1", "", std::string(kChannelPlugin), json{{"channelNames", {"assistant", 1, "gone"}}, {"template", "hi {{ sessionID }}"}}, true},
  };
  { std::ofstream(dir_ / "a-file") << "a file where a folder should be"; }
  ymradb::log::Capture logs;
  // Lets debug records of this logger reach the capture.
  ymradb::log::get("tessivar::auto_send")->set_level(spdlog::level::debug);
  dispatch_auto_send(list, db, registry, "session-1", json::object(), png, AutoSendPhase::Capture);

  auto records = logs.find("[auto-send]", "tessivar::auto_send");
  std::vector<std::string> order;
  // The runners log between these lines, so the announcements are filtered out first; their number
  // and order then show that no destination was left out.
  for (const auto& r : records)
    if (r.message.find("dispatching") != std::string::npos) order.push_back(r.message);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "[auto-send] phase=Capture dispatching dest=bad plugin=org.ymra.tessivar.file");
  EXPECT_EQ(order[1], "[auto-send] phase=Capture dispatching dest=x1 plugin=x");
  EXPECT_TRUE(logs.contains("[auto-send] file destination bad: mkdir "));
  EXPECT_TRUE(logs.contains("[auto-send] skipping unsupported plugin: x"));

  std::vector<std::filesystem::path> written;
  for (const auto& e : std::filesystem::directory_iterator(out())) written.push_back(e.path());
  ASSERT_EQ(written.size(), 1u);  // no temporary file is left beside it
  // Only the start of the name is compared, because {date} depends on the day of the run.
  EXPECT_TRUE(written[0].filename().string().starts_with("session-1-"));
  EXPECT_EQ(read(written[0]), std::string(png.begin(), png.end()));

  auto r = rx.try_recv();
  ASSERT_EQ(r.status, ChannelReceiver::Status::Value);
  EXPECT_EQ(serialize_channel_message(*r.message), R"({"content":"hi session-1","meta":{"sessionID":"session-1"}})");
  // The 1 is already gone from the channels shown, while "gone", a proper name without a listener,
  // is listed as missing.
  EXPECT_TRUE(logs.contains(
      R"([auto-send] session=session-1 -> dest=c1 channels=["assistant", "gone"] delivered=["assistant"] missing=["gone"])"));
}

// With no image argument the runner fetches the screenshot stored for the session. Without a
// template the file is named after the session, here s-2.png.
TEST_F(Dispatch, FileRunnerWithoutALentScreenshotReadsTheStoredOne) {
  auto db = open();
  const std::string png = "stored png bytes";
  ASSERT_TRUE(store::put_file(db, "/sessions/s-2/screenshot.png",
                              std::span(reinterpret_cast<const std::uint8_t*>(png.data()), png.size()), "image/png"));
  ymradb::log::Capture logs;
  // The destination is marked disabled and still runs: dispatch_one does not look at that flag,
  // which is applied when the phase's destinations are loaded. The slash at the end of the path
  // must not appear twice in the logged file name.
  dispatch_one("s-2", json::object(), {"f", "", std::string(kFilePlugin), json{{"path", out().string() + "/"}}, false},
               db, nullptr);
  EXPECT_EQ(read(out() / "s-2.png"), png);
  EXPECT_TRUE(logs.contains("[auto-send] session=s-2 -> dest=f file=" + out().string() + "/s-2.png (16 bytes, total "));

  // A second delivery replaces the first file whole.
  ASSERT_TRUE(store::put_file(db, "/sessions/s-2/screenshot.png", std::span(reinterpret_cast<const std::uint8_t*>("new"), 3),
                              "image/png"));
  dispatch_one("s-2", json::object(), {"f", "", std::string(kFilePlugin), json{{"path", out().string()}}, true}, db,
               nullptr);
  // The first contents had 16 bytes and these have 3, so anything left from the longer file would
  // show here.
  EXPECT_EQ(read(out() / "s-2.png"), "new");

  auto reached = dispatch_one("s-2", json::object(), {"f", "F", std::string(kFilePlugin), json{{"path", out().string()}}, true},
                              db, nullptr);
  // The outcome names destinations by id, not by their display name F.
  EXPECT_EQ(reached.delivered, std::vector<std::string>{"f"});
  EXPECT_TRUE(reached.failed.empty());
  // A send that fails says why to its caller, which keeps it with the session.
  auto missed = dispatch_one("nope", json::object(), {"f", "F", std::string(kFilePlugin), json{{"path", out().string()}}, true},
                             db, nullptr);
  EXPECT_TRUE(logs.contains("[auto-send] file destination f: no screenshot.png for nope"));
  EXPECT_TRUE(missed.delivered.empty());
  ASSERT_EQ(missed.failed.size(), 1u);
  EXPECT_EQ(missed.failed[0].destination_id, "f");
  EXPECT_EQ(missed.failed[0].name, "F");
  // The caller gets the logged text without its "[auto-send]" prefix.
  EXPECT_EQ(missed.failed[0].error, "file destination f: no screenshot.png for nope");
  // Without a database (a server kept in memory) there is nothing to read either.
  logs.clear();
  // Session s-2 does have a stored screenshot, so this failure comes from the null database alone.
  dispatch_one("s-2", json::object(), {"f", "", std::string(kFilePlugin), json{{"path", out().string()}}, true}, nullptr,
               nullptr);
  EXPECT_TRUE(logs.contains("[auto-send] file destination f: no screenshot.png for s-2"));
}

// Each type reaches its own runner: an empty configuration draws each runner's own refusal.
TEST_F(Dispatch, EachTypeReachesItsOwnRunner) {
  auto db = open();
  auto registry = std::make_shared<ChannelRegistry>();
  struct Case {
    std::string_view plugin_id;
    std::string refusal;
  };
  // The refusals differ in wording, so each one tells which runner was reached without any file,
  // mail server or remote database being needed.
  const Case cases[] = {
      {"org.ymra.tessivar.file", "file destination d has no path"},
      {"org.ymra.tessivar.email", "email destination d has no `to` recipient"},
      {"org.ymra.tessivar.ymradb", "YmraDB destination d has incomplete config"},
      {kChannelPlugin, "destination d has no channel names"},
  };
  for (const auto& c : cases) {
    auto outcome = dispatch_one("s", json::object(), {"d", "", std::string(c.plugin_id), json::object(), true}, db, registry);
    ASSERT_EQ(outcome.failed.size(), 1u) << c.plugin_id;
    EXPECT_EQ(outcome.failed[0].error, c.refusal) << c.plugin_id;
  }
  // Ties the table to the list of known types: a type added there without a row here fails the
  // test.
  EXPECT_EQ(std::size(cases), destination_types().size());

  // Unknown types are skipped; the channel type where the caller has no registry is not run.
  for (std::string_view id : {"x", "org.ymra.tessivar.http", "org.ymra.tessivar.FILE", ""}) {
    // The ids include a known one in capitals and an empty one, since matching is exact. Being
    // skipped is neither a delivery nor a failure, so both lists stay empty.
    auto outcome = dispatch_one("s", json::object(), {"d", "", std::string(id), json::object(), true}, db, registry);
    EXPECT_TRUE(outcome.failed.empty() && outcome.delivered.empty()) << id;
  }
  // The same empty configuration was refused above when a registry was given, so the lack of a
  // failure shows that the runner was not entered.
  auto unheard = dispatch_one("s", json::object(), {"d", "", std::string(kChannelPlugin), json::object(), true}, db, nullptr);
  EXPECT_TRUE(unheard.failed.empty() && unheard.delivered.empty());
}

TEST_F(Dispatch, FileRunnerConfigurationFaults) {
  auto db = open();
  const std::vector<std::uint8_t> png = {1, 2, 3};
  ymradb::log::Capture logs;
  // An empty path, a path that is not a string, a missing path and a null configuration all count
  // as no path.
  for (const auto& config : {json{{"path", ""}}, json{{"path", 5}}, json::object(), json(nullptr)}) {
    // The expected text is the same each time, so without clearing, the first record would satisfy
    // every later round.
    logs.clear();
    dispatch_file(db, "s", "d", config, png);
    EXPECT_TRUE(logs.contains("[auto-send] file destination d has no path")) << config;
  }
  // A template that would leave the folder is refused; the folder's parent stays untouched.
  dispatch_file(db, "s", "d", json{{"path", out().string()}, {"template", "../escaped.png"}}, png);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "escaped.png"));
  // The path is logged as joined, with the ".." still in it.
  EXPECT_TRUE(logs.contains("[auto-send] file destination d: write " + out().string() + "/../escaped.png failed: "));
  dispatch_file(db, "s", "d", json{{"path", out().string()}, {"template", "/tmp/abs.png"}}, png);
  // Matching from the template on leaves open how an absolute name is joined to the folder.
  EXPECT_TRUE(logs.contains("/tmp/abs.png failed: "));
  // A subfolder named by the template must exist already.
  dispatch_file(db, "s", "d", json{{"path", out().string()}, {"template", "sub/{session_id}.png"}}, png);
  EXPECT_TRUE(logs.contains("[auto-send] file destination d: write " + out().string() + "/sub/s.png failed: No such file"));
}

// Calls the channel runner directly. Its mode must be exactly "channel" when it is a string; a
// value of another type is ignored and the send goes ahead.
TEST_F(Dispatch, ChannelRunnerModesAndNames) {
  auto registry = std::make_shared<ChannelRegistry>();
  auto rx = registry->subscribe("a");
  ymradb::log::Capture logs;
  ymradb::log::get("tessivar::auto_send")->set_level(spdlog::level::debug);
  dispatch_channel(*registry, "s", json::object(), "d", json::object());
  EXPECT_TRUE(logs.contains("[auto-send] destination d has no channel names"));
  dispatch_channel(*registry, "s", json::object(), "d", json{{"mode", "Channel"}, {"channelNames", {"a"}}});
  EXPECT_TRUE(logs.contains("[auto-send] skipping d (mode=Channel)"));
  // A bare string is not accepted in place of a list of names.
  dispatch_channel(*registry, "s", json::object(), "d", json{{"channelNames", "a"}});
  // One look at the queue covers all three calls above, none of which may have sent anything.
  EXPECT_EQ(rx.try_recv().status, ChannelReceiver::Status::Empty);

  // An empty template is a choice and sends empty content, whereas the null template further down
  // falls back to the default text.
  dispatch_channel(*registry, "s", json::object(), "d", json{{"mode", 5}, {"channelNames", {"a"}}, {"template", ""}});
  auto r = rx.try_recv();
  ASSERT_EQ(r.status, ChannelReceiver::Status::Value);
  EXPECT_EQ(r.message->content, "");
  dispatch_channel(*registry, "s", json::object(), "d", json{{"channelNames", {"a"}}, {"template", nullptr}});
  r = rx.try_recv();
  ASSERT_EQ(r.status, ChannelReceiver::Status::Value);
  EXPECT_TRUE(r.message->content.starts_with("Hey Claude"));
}

}  // namespace
}  // namespace tessivar::delivery::auto_send
