/*
 * Checks how engine events reach subscribers and what text their payloads carry. A request context
 * holds an optional bus; emit_event publishes through it, and a receiver obtained from subscribe
 * polls with try_recv, which yields an event, Empty or Lagged. The last test needs no bus: it pins
 * the exact JSON of the payload builders.
 */
#include <gtest/gtest.h>

#include <regex>

#include "ymradb/tree/event_bus.h"

namespace ymradb::engine {
namespace {

TEST(EventBus, SystemContextHasNoBus) {
  auto ctx = RequestContext::system();
  EXPECT_EQ(ctx.user_id, "system");
  EXPECT_FALSE(ctx.api_key_id);
  EXPECT_FALSE(ctx.event_bus);
  directory_ops::emit_event(ctx, "entries_created", nlohmann::json::object());  // vanishes
}

TEST(EventBus, ReceiversSeeEventsInOrderWithFields) {
  auto bus = EventBus::create();
  EXPECT_EQ(bus->receiver_count(), 0u);
  RequestContext ctx{"u1", std::nullopt, bus};
  directory_ops::emit_event(ctx, "entries_created", nlohmann::json::object());  // nobody listens: dropped
  auto rx = bus->subscribe();
  // Empty here shows that a receiver starts at its subscription: the event emitted just before is
  // not replayed.
  EXPECT_TRUE(std::holds_alternative<EventBus::Empty>(rx.try_recv()));
  for (int i = 0; i < 3; ++i) directory_ops::emit_event(ctx, "entries_deleted", {{"i", i}});
  for (int i = 0; i < 3; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<EngineEvent>(r));
    const auto& ev = std::get<EngineEvent>(r);
    EXPECT_EQ(ev.payload["i"], i);
    EXPECT_EQ(ev.event_type, "entries_deleted");
    EXPECT_EQ(ev.user_id, "u1");
    EXPECT_FALSE(ev.extra);
    // Guards the unit: a clock in seconds would give about 1.7 billion and fail.
    EXPECT_GT(ev.timestamp_ms, 1'600'000'000'000);
    EXPECT_TRUE(std::regex_match(ev.event_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  }
  EXPECT_TRUE(std::holds_alternative<EventBus::Empty>(rx.try_recv()));
}

TEST(EventBus, LaggingReceiverLosesOldestAndLearnsHowMany) {
  auto bus = EventBus::create();
  auto rx = bus->subscribe();
  RequestContext ctx{"u", std::nullopt, bus};
  for (int i = 0; i < 1030; ++i) directory_ops::emit_event(ctx, "entries_created", {{"i", i}});
  auto r = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<EventBus::Lagged>(r));
  // The bus keeps 1024 events for a slow receiver: 1030 - 1024 = 6, so events 0 to 5 are gone. The
  // loss is reported once, then reading resumes at i = 6.
  EXPECT_EQ(std::get<EventBus::Lagged>(r).missed, 6u);
  auto next = rx.try_recv();
  ASSERT_TRUE(std::holds_alternative<EngineEvent>(next));
  EXPECT_EQ(std::get<EngineEvent>(next).payload["i"], 6);
}

TEST(EventBus, PayloadTextKeepsKeyOrder) {
  EntryMetadata m{"/docs/a.txt", "file", std::nullopt, 0, "", 1, 2, std::nullopt};
  // Keys come out sorted, whatever the insertion order. An unset content_type is written as null,
  // while an unset previous_hash is left out.
  EXPECT_EQ(entries_payload(m.to_json()).dump(),
            R"({"entries":[{"content_type":null,"created_at":1,"entry_type":"file","hash":"","path":"/docs/a.txt","size":0,"updated_at":2}]})");
  m.content_type = "text/plain";
  m.previous_hash = "ab";
  EXPECT_EQ(m.to_json().dump(),
            R"({"content_type":"text/plain","created_at":1,"entry_type":"file","hash":"","path":"/docs/a.txt","previous_hash":"ab","size":0,"updated_at":2})");
  VersionInfo v{"snap1", "snapshot", "00ff", 5};
  EXPECT_EQ(versions_payload(v).dump(),
            R"({"versions":[{"created_at":5,"name":"snap1","root_hash":"00ff","version_type":"snapshot"}]})");
  nlohmann::json dir = {{"path", "/d"}, {"entry_type", "directory"}};
  EXPECT_EQ(entries_payload(dir).dump(), R"({"entries":[{"entry_type":"directory","path":"/d"}]})");
}

}  // namespace
}  // namespace ymradb::engine
