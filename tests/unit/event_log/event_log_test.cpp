/*
 * Drives an EventLog whose sink stores its lines in memory, and checks which events get a line and
 * which are only counted. Each test feeds the log events and then calls flush with a time one
 * window ahead of the present, so a window ends without any waiting. The summary line lands in the
 * same vector as the events' own lines.
 */
#include "event_log/event_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clocks.h"

namespace {

using event_log::EventLog;

// The sink keeps a pointer to this object, so a Recorded is declared before the log that writes to
// it and outlives it.
struct Recorded {
  std::vector<std::string> lines;
  EventLog::Sink sink() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

TEST(EventLog, RepeatsOfAnEventAreCountedAndSummedUpAtTheWindowsEnd) {
  Recorded out;
  EventLog log(out.sink());
  for (int i = 0; i < 1000; ++i) log.event("forward", "a -> b", "forward a -> b");
  for (int i = 0; i < 10; ++i) log.event("forward", "a -> c", "forward a -> c");
  log.event("stun", "1.2.3.4:5", "stun answered 1.2.3.4:5");
  log.line("login c");
  EXPECT_EQ(out.lines, (std::vector<std::string>{"forward a -> b", "forward a -> c", "stun answered 1.2.3.4:5", "login c"}));

  log.flush(platform::uptime() + EventLog::kWindow);
  ASSERT_EQ(out.lines.size(), 5u);
  // The first event of each pair had its line, which leaves 999 + 9 = 1008 for the kind "forward";
  // the single stun event and the plain line add nothing.
  EXPECT_EQ(out.lines.back(), "not shown in the last 10 s: 1008 forward");

  // A new window shows the pair again; an empty one says nothing.
  log.flush(platform::uptime() + 3 * EventLog::kWindow);
  log.event("forward", "a -> b", "forward a -> b");
  EXPECT_EQ(out.lines.back(), "forward a -> b");
  EXPECT_EQ(out.lines.size(), 6u);
}

TEST(EventLog, ManyKeysInOneWindowAreCountedPastTheLimit) {
  Recorded out;
  EventLog log(out.sink());
  const std::size_t keys = EventLog::kMaxKeys + 500;
  for (std::size_t i = 0; i < keys; ++i) log.event("stun", std::to_string(i), "stun answered " + std::to_string(i));
  // Past kMaxKeys different keys even a first event gets no line, so the last 500 appear only in
  // the summary.
  EXPECT_EQ(out.lines.size(), EventLog::kMaxKeys);
  log.flush(platform::uptime() + EventLog::kWindow);
  EXPECT_EQ(out.lines.back(), "not shown in the last 10 s: 500 stun");
}

TEST(EventLog, EveryEventGetsALineWhenAskedFor) {
  Recorded out;
  EventLog log(out.sink(), true);
  for (int i = 0; i < 3; ++i) log.event("forward", "a -> b", "forward a -> b");
  log.flush(platform::uptime() + EventLog::kWindow);
  // Still three after the flush: nothing was held back, so no summary follows.
  EXPECT_EQ(out.lines.size(), 3u);
}

}  // namespace
