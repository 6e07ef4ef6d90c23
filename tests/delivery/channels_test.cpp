/*
 * Exercises the in-memory registry that passes messages from senders to named listeners.
 * Subscribing gives a receiver that owns its place in the registry, send queues a copy for each
 * name and reports which names had a listener, and the receiver takes messages out without
 * waiting. A newer subscriber displaces the older one, and a receiver that is destroyed drops out
 * of the registry.
 */
#include "src/delivery/channels.h"

#include <gtest/gtest.h>

#include <atomic>

#include "ymradb/util/log.h"

namespace tessivar::delivery {
namespace {

using Status = ChannelReceiver::Status;

ChannelMessage msg(std::string content) { return {std::move(content), nullptr}; }

TEST(ChannelRegistry, SendReportsDeliveredAndMissingInOrder) {
  ChannelRegistry r;
  auto rx = r.subscribe("a");
  // Names are matched exactly and handled one by one: "a" listed twice is queued twice, and "A" is
  // another channel.
  auto res = r.send({"a", "b", "a", "A"}, msg("hi"));
  EXPECT_EQ(res.delivered, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(res.missing, (std::vector<std::string>{"b", "A"}));
  EXPECT_EQ(rx.try_recv().message->content, "hi");
  EXPECT_EQ(rx.try_recv().message->content, "hi");
  EXPECT_EQ(rx.try_recv().status, Status::Empty);
  EXPECT_TRUE(r.send({}, msg("x")).delivered.empty());
  // The empty string is an ordinary channel name.
  auto empty_name = r.subscribe("");
  EXPECT_EQ(r.send({""}, msg("x")).delivered, (std::vector<std::string>{""}));
}

TEST(ChannelRegistry, AFullQueueDropsTheMessageButCountsAsDelivered) {
  ChannelRegistry r;
  auto rx = r.subscribe("a");
  // Fills the queue to its limit, so the next send finds no room. The new message is lost and the
  // queued ones keep their order.
  for (std::size_t i = 0; i < kChannelCapacity; ++i) r.send({"a"}, msg(std::to_string(i)));
  ymradb::log::Capture logs;
  auto res = r.send({"a"}, msg("dropped"));
  EXPECT_EQ(res.delivered, (std::vector<std::string>{"a"}));
  EXPECT_TRUE(logs.contains("channel a queue full; dropping event", "tessivar::channels"));
  for (std::size_t i = 0; i < kChannelCapacity; ++i) EXPECT_EQ(rx.try_recv().message->content, std::to_string(i));
  EXPECT_EQ(rx.try_recv().status, Status::Empty);
}

TEST(ChannelRegistry, ASecondSubscriberClosesTheFirstAfterItsQueuedMessages) {
  ChannelRegistry r;
  auto first = r.subscribe("a");
  r.send({"a"}, msg("queued"));
  std::atomic<int> woken = 0;
  auto second = r.subscribe("a");
  first.set_waker([&] { ++woken; });
  EXPECT_EQ(woken, 1);  // something is ready: the waker runs at once
  // Displacement does not discard what was queued; Closed appears only once the queue is empty.
  EXPECT_EQ(first.try_recv().message->content, "queued");
  EXPECT_EQ(first.try_recv().status, Status::Closed);
  second.set_waker([&] { ++woken; });
  r.send({"a"}, msg("later"));
  // One wake came from each receiver, so the displaced one was not woken again by the send.
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(second.try_recv().message->content, "later");
}

TEST(ChannelRegistry, ListenersThatWentAwayAreSweptAndMissing) {
  ChannelRegistry r;
  auto keep = r.subscribe("keep");
  { auto gone = r.subscribe("gone"); }
  EXPECT_EQ(r.list(), (std::vector<std::string>{"keep"}));
  { auto gone = r.subscribe("gone2"); }
  // No list call comes between the loss of gone2 and this send, so send must notice the dead
  // listener itself.
  auto res = r.send({"gone2", "keep"}, msg("m"));
  EXPECT_EQ(res.missing, (std::vector<std::string>{"gone2"}));
  EXPECT_EQ(r.list(), (std::vector<std::string>{"keep"}));
}

TEST(ChannelMessage, CompactWithContentThenMeta) {
  EXPECT_EQ(serialize_channel_message({"hi", nullptr}), R"({"content":"hi","meta":null})");
  EXPECT_EQ(serialize_channel_message({"a\nb", nlohmann::json{{"z", 1}, {"a", 2}}}),
            R"({"content":"a\nb","meta":{"a":2,"z":1}})");
  // A byte that is not UTF-8 cannot be serialised as JSON; the result is an empty object, not an
  // exception.
  EXPECT_EQ(serialize_channel_message({std::string("\xff"), nullptr}), "{}");
}

}  // namespace
}  // namespace tessivar::delivery
