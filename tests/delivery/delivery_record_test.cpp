// How the outcome of a session's sends is kept in its document: one entry per destination whose
// latest send failed, taken away by a later send that reaches it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/delivery/delivery_record.h"

namespace {

using tessivar::delivery::FailedSend;
using tessivar::delivery::record_outcome;
using tessivar::delivery::SendOutcome;
using nlohmann::json;

// The destinations of the document's failure entries, in order, with their errors.
std::vector<std::string> entries(const json& doc) {
  std::vector<std::string> out;
  if (!doc.contains("delivery_failure")) return out;
  for (const auto& e : doc["delivery_failure"]["failures"]) out.push_back(e["destination"].get<std::string>() + ":" + e["error"].get<std::string>());
  return out;
}

TEST(DeliveryRecord, FailuresStayUntilTheirDestinationIsReached) {
  struct Step {
    SendOutcome outcome;
    bool changed;
    std::vector<std::string> after;
  };
  json doc = {{"id", "s"}, {"comments", json::array()}};
  const std::vector<Step> steps = {
      {{{"a"}, {}}, false, {}},                                            // nothing failed, nothing kept
      {{{"a"}, {{"mail", "Mail", "connection refused"}}}, true, {"mail:connection refused"}},
      {{{}, {{"up", "", "401"}}}, true, {"mail:connection refused", "up:401"}},
      {{{}, {{"mail", "Mail", "timed out"}}}, true, {"up:401", "mail:timed out"}},  // the latest reason
      {{{"other"}, {}}, false, {"up:401", "mail:timed out"}},               // another destination's success
      {{{"mail"}, {}}, true, {"up:401"}},
      {{{}, {}}, false, {"up:401"}},
      {{{"up"}, {}}, true, {}},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(record_outcome(doc, steps[i].outcome, "2026-01-01T00:00:00+00:00"), steps[i].changed) << i;
    EXPECT_EQ(entries(doc), steps[i].after) << i;
  }
  EXPECT_FALSE(doc.contains("delivery_failure"));
  EXPECT_EQ(doc["id"], "s");
}

TEST(DeliveryRecord, KeepsTheNameAndTimeAndLeavesOddDocumentsAlone) {
  json doc = json::object();
  SendOutcome failed;
  failed.failed.push_back(FailedSend{"mail", "Team mail", "no route to host"});
  ASSERT_TRUE(record_outcome(doc, failed, "2026-05-01T10:00:00+00:00"));
  EXPECT_EQ(doc.dump(),
            R"({"delivery_failure":{"at":"2026-05-01T10:00:00+00:00","failures":[{"at":"2026-05-01T10:00:00+00:00",)"
            R"("destination":"mail","error":"no route to host","name":"Team mail"}]}})");

  json not_an_object = json::array();
  EXPECT_FALSE(record_outcome(not_an_object, failed, "t"));
  // A record of another shape is read as empty, not trusted.
  json odd = {{"delivery_failure", "broken"}};
  ASSERT_TRUE(record_outcome(odd, failed, "t"));
  EXPECT_EQ(entries(odd), std::vector<std::string>{"mail:no route to host"});
}

}  // namespace
