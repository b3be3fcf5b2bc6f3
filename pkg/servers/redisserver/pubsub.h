// Publish/subscribe: the channels and patterns clients listen on, and the
// mailbox through which a message reaches a subscriber's connection.
//
// PUBLISH never waits for a subscriber: it appends the message to each
// receiver's mailbox under that mailbox's own short lock and wakes the
// receiver's connection loop once (later messages find the wake-up
// pending). The loop moves the mailbox into the connection's output and
// sends it. A subscriber whose unsent messages pass the hard output limit
// (32 MiB), or stay above the soft one (8 MiB) for 60 seconds, is
// disconnected, as redis-server's `client-output-buffer-limit pubsub 32mb
// 8mb 60`; its messages are dropped, nobody else is slowed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace vorn::redisserver {

inline constexpr size_t kPubsubHardLimit = 32u << 20;
inline constexpr size_t kPubsubSoftLimit = 8u << 20;
inline constexpr int64_t kPubsubSoftSeconds = 60;

// One subscribed client's side: what it listens on (touched only by its
// own loop thread, under the registry's lock when changed) and its mailbox
// (any thread, under mu).
class Subscriber {
 public:
  explicit Subscriber(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Appends one message; wakes the loop when the mailbox was empty.
  void Deliver(std::string_view bytes);
  // Takes what the mailbox holds; *overflow when the hard limit was passed
  // (the client is to be disconnected).
  std::string Take(bool* overflow);
  // What the connection has not sent yet, for the limit (loop thread).
  void set_unsent(size_t n) { unsent_.store(n, std::memory_order_relaxed); }

  size_t count() const { return channels.size() + patterns.size(); }
  // Since when the unsent output has been above the soft limit (steady
  // nanoseconds, 0: it is not); loop thread.
  int64_t soft_since = 0;
  absl::flat_hash_set<std::string> channels;
  absl::flat_hash_set<std::string> patterns;

 private:
  std::function<void()> wake_;
  std::mutex mu_;
  std::string mailbox_;
  bool wake_pending_ = false;
  bool overflow_ = false;
  std::atomic<size_t> unsent_{0};
};

class PubSub {
 public:
  // The reply of one (P)(UN)SUBSCRIBE step: [kind, name, count].
  static void AppendConfirm(std::string& out, std::string_view kind, const std::string* name,
                            size_t count);

  // Each appends one confirmation per name to out.
  void Subscribe(const std::shared_ptr<Subscriber>& s, std::span<const std::string_view> names,
                 bool pattern, std::string& out);
  // No names: everything the subscriber listens on (of that kind).
  void Unsubscribe(const std::shared_ptr<Subscriber>& s, std::span<const std::string_view> names,
                   bool pattern, std::string& out);
  // Drops every subscription of s (a client going away).
  void Forget(const std::shared_ptr<Subscriber>& s);
  // The number of receivers.
  int64_t Publish(std::string_view channel, std::string_view message);

  std::vector<std::string> Channels(const std::string* pattern);
  int64_t NumSub(std::string_view channel);
  int64_t NumPat();

 private:
  std::shared_mutex mu_;
  absl::flat_hash_map<std::string, std::vector<std::shared_ptr<Subscriber>>> channels_;
  absl::flat_hash_map<std::string, std::vector<std::shared_ptr<Subscriber>>> patterns_;
};

std::shared_ptr<PubSub> NewPubSub();

// While a HoldPublished lives on a thread, the messages its PUBLISHes make
// are gathered per receiver instead of delivered one by one, and
// DeliverHeld (or the end of the outermost HoldPublished) delivers each
// receiver's in one step: a pipeline of PUBLISHes to 50 subscribers takes
// each mailbox's lock and wakes its loop once, not once per message. A
// connection loop holds them while it runs a client's requests and
// delivers them before any reply leaves, so a message reaches its
// receivers before its publisher hears of it.
class HoldPublished {
 public:
  HoldPublished();
  ~HoldPublished();
  HoldPublished(const HoldPublished&) = delete;
  HoldPublished& operator=(const HoldPublished&) = delete;
};
void DeliverHeld();

}  // namespace vorn::redisserver
