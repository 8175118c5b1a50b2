/*
 * Exercises a channel that carries messages from copyable senders to a receiver. A receive ends in
 * a message, a timeout while some sender lives, or a disconnection once no sender is left and the
 * queued messages have been read. Moving an endpoint into an inner block destroys it there, which
 * lets the tests choose when a side goes away.
 */
#include "core/sync/completion_channel.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

namespace {

using namespace std::chrono_literals;
using velmora::core::ChannelDisconnected;
using velmora::core::ChannelTimedOut;
using velmora::core::CompletionChannel;

// A message type whose destruction is observable, like a pair of references.
using Message = std::shared_ptr<int>;
using Channel = CompletionChannel<Message>;

std::optional<Channel::Clock::time_point> in(Channel::Clock::duration d) { return Channel::Clock::now() + d; }

TEST(CompletionChannel, DeliversInOrderBeforeReportingDisconnection) {
  auto [sender, receiver] = Channel::open();
  EXPECT_FALSE(sender.send(std::make_shared<int>(1)));
  EXPECT_FALSE(sender.send(std::make_shared<int>(2)));
  { Channel::Sender gone = std::move(sender); }

  for (int expected : {1, 2}) {
    auto received = receiver.try_receive();
    ASSERT_TRUE(std::holds_alternative<Message>(received));
    EXPECT_EQ(*std::get<Message>(received), expected);
  }
  // No deadline is given, so this returns only because the last sender is gone; a missed
  // disconnection would hang here.
  EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(receiver.receive_until(std::nullopt)));
}

TEST(CompletionChannel, TimesOutWhileASenderLives) {
  auto [sender, receiver] = Channel::open();
  EXPECT_TRUE(std::holds_alternative<ChannelTimedOut>(receiver.try_receive()));
  EXPECT_TRUE(std::holds_alternative<ChannelTimedOut>(receiver.receive_until(in(2ms))));
}

TEST(CompletionChannel, DisconnectsOnlyWhenTheLastSenderGoes) {
  auto [sender, receiver] = Channel::open();
  // Constructed from an lvalue, so this is a second live sender, held in an optional so that
  // reset() can end it on cue.
  std::optional<Channel::Sender> copy(std::in_place, sender);
  { Channel::Sender gone = std::move(sender); }
  EXPECT_TRUE(std::holds_alternative<ChannelTimedOut>(receiver.try_receive()));
  copy.reset();
  EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(receiver.try_receive()));
}

TEST(CompletionChannel, SendAfterTheReceiverWentHandsTheMessageBack) {
  auto [sender, receiver] = Channel::open();
  auto first = std::make_shared<int>(1);
  EXPECT_FALSE(sender.send(first));
  { Channel::Receiver gone = std::move(receiver); }
  // The queue held its own reference to the message, so a count of 1 shows that it was dropped and
  // not kept until the sender goes.
  EXPECT_EQ(first.use_count(), 1) << "an unread message is released with the receiver";

  auto second = std::make_shared<int>(2);
  std::optional<Message> returned = sender.send(second);
  ASSERT_TRUE(returned);
  EXPECT_EQ(returned->get(), second.get());
}

// A blocked receiver wakes for a message and for a disconnection from another
// thread without waiting for its deadline.
TEST(CompletionChannel, BlockedReceiverWakesForMessageAndForDisconnection) {
  auto [sender, receiver] = Channel::open();
  // The sender moves into the thread's closure and dies with it, which is what disconnects the
  // channel. The moved-from original in this scope must not count as live.
  std::thread producer([s = std::move(sender)]() mutable {
    EXPECT_FALSE(s.send(std::make_shared<int>(7)));
  });
  auto received = receiver.receive_until(in(60s));
  ASSERT_TRUE(std::holds_alternative<Message>(received));
  EXPECT_EQ(*std::get<Message>(received), 7);
  EXPECT_TRUE(std::holds_alternative<ChannelDisconnected>(receiver.receive_until(in(60s))));
  producer.join();
}

TEST(CompletionChannel, DeadlineAfterSaturatesToNoDeadline) {
  // Adding the largest duration to the current time would overflow, so the result is an empty
  // optional, which receivers take as waiting without limit.
  EXPECT_FALSE(velmora::core::deadline_after(Channel::Clock::duration::max()));
  auto deadline = velmora::core::deadline_after(50ms);
  ASSERT_TRUE(deadline);
  EXPECT_GT(*deadline, Channel::Clock::now());
}

}  // namespace
