// A peer's send queue against a model of it, under any sequence of pushes,
// non-blocking pushes, pops and closes from one thread (a blocking push is
// only made when it would not wait, a pop only when it would not).
#include <deque>

#include "components/node/peers/send_queue.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using tallwick::fuzz::check;
using Pushed = node::PeerSendQueue::Pushed;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  node::PeerSendQueue q;
  std::deque<uint64_t> frames;
  uint64_t queued = 0;
  bool closed = false;
  uint8_t tag = 0;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    // A frame of up to 1 MiB from two bytes: a dozen reach the hard limit.
    const uint64_t len = (uint64_t{data[i + 1]} << 8 | data[i + 2]) * 16;
    ++tag;
    switch (data[i] % 4) {
      case 0: {
        if (!closed && queued > node::PeerSendQueue::kSoftLimit) break;  // it would wait
        const Pushed r = q.push(Bytes(len, tag));
        check(r == (closed ? Pushed::Closed : Pushed::Queued));
        if (!closed) frames.push_back(len), queued += len;
        break;
      }
      case 1: {
        const Pushed r = q.try_push(Bytes(len, tag));
        const bool fits = queued + len <= node::PeerSendQueue::kHardLimit;
        check(r == (closed ? Pushed::Closed : fits ? Pushed::Queued : Pushed::Full));
        if (!closed && fits) frames.push_back(len), queued += len;
        break;
      }
      case 2: {
        if (!closed && frames.empty()) break;  // it would wait
        auto f = q.pop();
        if (closed) {
          check(!f);
          break;
        }
        check(f && f->size() == frames.front());
        queued -= frames.front();
        frames.pop_front();
        break;
      }
      default:
        q.close();
        closed = true;
        frames.clear();
        queued = 0;
    }
    check(q.queued_bytes() == queued);
    check(q.closed() == closed);
  }
  return 0;
}
