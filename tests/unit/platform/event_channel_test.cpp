/*
 * Checks the order in which a channel of strings delivers what was sent, above all when a
 * replacing send overwrites an earlier one still unread. One test queues values and reads them
 * back without waiting. The other lets a coroutine on a pool thread take the value directly, so
 * that nothing is left to replace.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/event_channel.h"
#include "platform/io_pool.h"

namespace {

using namespace std::chrono_literals;
using Channel = platform::EventChannel<std::string>;

// A zero wait yields an empty result once nothing is queued, which ends the loop.
std::vector<std::string> drain(Channel& channel) {
  std::vector<std::string> out;
  while (auto value = channel.waitNext(0ms)) out.push_back(*value);
  return out;
}

TEST(EventChannel, ReplacingSendTakesTheUnreadOnesPlace) {
  Channel channel;
  channel.send("a");
  channel.sendReplacingUnread("cursor 1");
  channel.send("b");
  channel.sendReplacingUnread("cursor 2");
  channel.sendReplacingUnread("cursor 3");
  // The later cursors take over the first one's slot, ahead of "b".
  EXPECT_EQ(drain(channel), (std::vector<std::string>{"a", "cursor 3", "b"}));

  // Once read, the replaceable value is gone; the next one queues anew.
  channel.sendReplacingUnread("cursor 4");
  EXPECT_EQ(channel.waitNext(0ms), "cursor 4");
  channel.send("c");
  channel.sendReplacingUnread("cursor 5");
  EXPECT_EQ(drain(channel), (std::vector<std::string>{"c", "cursor 5"}));
}

TEST(EventChannel, ReplacingSendHandedToAWaitingConsumerIsNotReplacedLater) {
  platform::IoPool pool(1);
  Channel channel;
  auto waiting = boost::asio::co_spawn(pool.context(), channel.next(), boost::asio::use_future);
  // Time for the consumer to park in next(), so that the value goes to it without queueing.
  std::this_thread::sleep_for(100ms);
  channel.sendReplacingUnread("cursor 1");
  // Blocks until the coroutine has finished, so the sends below find no consumer waiting.
  EXPECT_EQ(waiting.get(), "cursor 1");
  channel.send("a");
  channel.sendReplacingUnread("cursor 2");
  EXPECT_EQ(drain(channel), (std::vector<std::string>{"a", "cursor 2"}));
  pool.stop();
}

}  // namespace
