/*
 * Turns the stages of reading a message into one deadline, kept as an atomic count so that another
 * thread can read it without a lock. await and arrived settle when the message began, announce
 * recomputes the deadline from that same start, and finish clears it.
 */
#include "components/transport/message_pace.h"

#include <algorithm>

namespace tallwick::transport {

std::chrono::seconds MessagePace::allowance(uint64_t len) {
  const uint64_t extra = len / kFloorBytesPerSecond;
  const uint64_t most = static_cast<uint64_t>((kMost - kFloorBase).count());
  return kFloorBase + std::chrono::seconds(std::min(extra, most));
}

void MessagePace::await(bool held) {
  started_.reset();
  set_deadline(std::nullopt);
  awaiting_ = !held;
  if (held) begin(now());
}

void MessagePace::arrived() {
  // Later chunks of the same message return here, so a slow trickle cannot push the start forward.
  if (!awaiting_) return;
  awaiting_ = false;
  begin(now());
}

void MessagePace::begin(Instant at) {
  started_ = at;
  set_deadline(at + allowance(kHeaderLen));
}

void MessagePace::announce(uint64_t len) {
  if (started_) set_deadline(*started_ + allowance(len));
}

void MessagePace::finish() {
  awaiting_ = false;
  started_.reset();
  set_deadline(std::nullopt);
}

void MessagePace::set_deadline(std::optional<Instant> d) {
  deadline_ns_.store(d ? d->time_since_epoch().count() : kNone, std::memory_order_relaxed);
}

std::optional<MessagePace::Instant> MessagePace::deadline() const {
  const int64_t ns = deadline_ns_.load(std::memory_order_relaxed);
  if (ns == kNone) return std::nullopt;
  return Instant(Instant::duration(ns));
}

}  // namespace tallwick::transport
