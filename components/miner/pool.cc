/*
 * Connects a miner to a pool through one detached session thread and a state object shared with
 * the engine's calls. The thread connects, subscribes, authorizes and then reads lines, turning
 * them into kept jobs, a nonce base and share counts; after a failure it waits and connects again.
 * The engine takes the newest job as a block template, and a solved header is matched back to its
 * job and written to the same connection. Stopping sets a flag first and then breaks whatever the
 * thread may be blocked on.
 */
#include "components/miner/pool.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "components/miner/net.h"
#include "components/miner/tls.h"

namespace tallwick::miner {

using namespace std::chrono_literals;

// The lock is held until the last byte is out, since send() may take only part of the line and
// another thread's line must not land in the middle. MSG_NOSIGNAL makes a closed connection an
// error here instead of a SIGPIPE that would end the process.
Result<void, std::string> PoolState::send_line(const std::string& line) {
  Guarded<relay::Socket>::Lock w(writer);
  if (w->fd() < 0) return fail(std::string("not connected"));
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::send(w->fd(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 leaves errno unset, so EPIPE stands in for it.
    if (n <= 0) return fail("couldn't write to it: " + IoError::from_errno(n < 0 ? errno : EPIPE).text());
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// The session thread reads from another descriptor of the same connection. Closing this one would
// not disturb it, but shutdown() acts on the connection behind both, so a blocked recv() returns.
// The socket is taken out under the lock, and later sends see "not connected".
void PoolState::drop_writer() {
  relay::Socket old = writer.with_lock([](relay::Socket& w) { return std::move(w); });
  if (old.fd() >= 0) ::shutdown(old.fd(), SHUT_RDWR);
}

// The condition is tested before waiting too, so a stop that came earlier ends the rest at once.
void PoolState::rest(std::chrono::milliseconds d) {
  std::unique_lock l(wake_mutex_);
  wake_.wait_for(l, d, [&] { return stop.load(); });
}

// stop is set without this mutex. Taking it once before notifying means that a thread which has
// just read stop as false is already waiting, and so can't miss the wake-up.
void PoolState::wake() {
  { std::lock_guard l(wake_mutex_); }
  wake_.notify_all();
}

namespace pool_session {

// From 2 s the waits run 4, 8, 16, 32, then 60 s, as 64 is cut to the limit.
std::chrono::milliseconds next_delay(std::chrono::milliseconds d) { return std::min(d * 2, 60'000ms); }

namespace {

// Lines of at most pool::kMaxLine bytes through an 8 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its line feed; an empty text when the pool closed
  // before sending anything.
  Result<std::string, std::string> next() {
    std::string line;
    for (;;) {
      // Reads from the socket only once the buffer is used up, so bytes that arrived behind one
      // line feed are kept for the next call. One reader must therefore serve the whole
      // connection.
      if (pos_ == len_) {
        const ssize_t n = ::recv(fd_, buf_, sizeof buf_, 0);
        if (n < 0) {
          if (errno == EINTR) continue;
          return fail("the connection broke: " + IoError::from_errno(errno).text());
        }
        if (n == 0) {
          if (line.empty()) return fail(std::string("it closed the connection"));
          return fail(std::string("it sent a line too long"));
        }
        pos_ = 0;
        len_ = static_cast<std::size_t>(n);
      }
      while (pos_ < len_) {
        const char c = buf_[pos_++];
        line += c;
        if (c == '\n') return line;
        // Tested after the line feed, so a line of exactly kMaxLine bytes passes if its last byte
        // is the line feed.
        if (line.size() >= pool::kMaxLine) return fail(std::string("it sent a line too long"));
      }
    }
  }

 private:
  int fd_;
  char buf_[8192];
  std::size_t pos_ = 0, len_ = 0;
};

// A clean notice drops the older jobs first, so shares for them no longer find a job. Otherwise
// the oldest goes once there are more than kPoolJobs. The error is cleared while the job lock is
// held, which follows the lock order.
void take_job(PoolState& s, pool::JobNotice&& n) {
  Guarded<std::deque<pool::PoolJob>>::Lock jobs(s.jobs);
  if (n.clean) jobs->clear();
  jobs->push_back(std::move(n.job));
  while (jobs->size() > kPoolJobs) jobs->pop_front();
  s.last_error.with_lock([](auto& e) { e.reset(); });
}

// Both ways of connecting end in the same socket type, so the reading and writing code doesn't
// depend on whether the link is pinned.
Result<relay::Socket, std::string> open(PoolState& s) {
  const auto address = net::resolve(s.address);
  if (!address) return fail(std::string("its address doesn't resolve"));
  if (s.pinned) {
    auto link = tls::connect_pinned(address->get(), address->length, net::host_of(s.address), *s.pinned, 10s);
    if (!link) return fail("couldn't connect securely: " + link.error().text());
    return std::move(*link);
  }
  auto tcp = net::connect_tcp(address->get(), address->length, 10s);
  if (!tcp) return fail("couldn't connect: " + tcp.error().text());
  return std::move(*tcp);
}

// One connection, until it fails (its text) or the session stops.
Result<void, std::string> talk(PoolState& s) {
  relay::Socket sock = TW_TRY(open(s));
  // A pool that stays silent for 300 s makes recv() fail, which ends the connection and leads to a
  // new one. The send limit keeps a stalled pool from blocking a send, and with it the writer
  // lock, without end.
  net::set_timeout(sock.fd(), SO_RCVTIMEO, 300s);
  net::set_timeout(sock.fd(), SO_SNDTIMEO, 10s);
  // The writer gets its own descriptor, so drop_writer() can close it while this thread still
  // reads from sock.
  relay::Socket dup(::fcntl(sock.fd(), F_DUPFD_CLOEXEC, 0));
  if (dup.fd() < 0) return fail(IoError::from_errno(errno).text());
  s.writer.with_lock([&](relay::Socket& w) { w = std::move(dup); });
  // Must come after the writer is stored. A stop() before that point found no socket to shut down,
  // and its flag is seen here; a later one finds the writer and breaks the connection.
  if (s.stop.load()) return {};
  const auto algo = pool::algo_name(s.algorithm);
  if (!algo) return fail(std::string("unknown algorithm"));
  TW_TRY(s.send_line(pool::subscribe_line(*algo)));
  TW_TRY(s.send_line(pool::authorize_line(s.payout, s.worker)));
  LineReader reader(sock.fd());
  for (;;) {
    const std::string line = TW_TRY(reader.next());
    // A line that can't be read ends the connection like a network failure does.
    pool::Message m = TW_TRY(pool::read_line(line, s.algorithm));
    if (auto* job = std::get_if<pool::JobNotice>(&m)) {
      take_job(s, std::move(*job));
    } else if (const auto* base = std::get_if<pool::NonceBase>(&m)) {
      s.nonce_base.store(base->base);
    } else if (const auto* answer = std::get_if<pool::ShareAnswer>(&m)) {
      (answer->accepted ? s.accepted : s.rejected).fetch_add(1);
    }
    if (s.stop.load()) return {};
  }
}

}  // namespace

void run(PoolState& s) {
  std::chrono::milliseconds delay = 2s;
  while (!s.stop.load()) {
    auto ended = talk(s);
    // Done before the wait, so a submit during it fails at once.
    s.drop_writer();
    if (!ended) {
      s.last_error.with_lock([&](auto& e) { e = "the pool: " + ended.error(); });
      s.rest(delay);
      delay = next_delay(delay);
    } else {
      delay = 2s;
    }
    s.jobs.with_lock([](auto& j) { j.clear(); });
  }
}

}  // namespace pool_session

// The thread holds its own reference to the state, which therefore stays alive after the PoolMiner
// is gone. Exceptions end inside the thread, because one that escaped would terminate the process.
std::shared_ptr<PoolMiner> PoolMiner::start(std::string address, std::optional<Hash32> pinned,
                                            std::string payout, std::string worker, uint8_t algorithm) {
  auto state = std::make_shared<PoolState>(std::move(address), std::move(payout), std::move(worker), pinned,
                                           algorithm);
  try {
    std::thread([state] {
      try {
        pool_session::run(*state);
      } catch (...) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // The miner is returned even so; current_job() then reports this text, as no job will arrive.
    state->last_error.with_lock([](auto& e) { e = "failed to spawn thread"; });
  }
  return std::make_shared<PoolMiner>(std::move(state));
}

// The flag has to be set first: a thread that is woken or loses its connection checks it, and
// would otherwise go on to reconnect. Calling this again, as the destructor does, is harmless.
void PoolMiner::stop() {
  state_->stop.store(true);
  state_->drop_writer();
  state_->wake();
}

Result<pool::PoolJob, WorkError> PoolMiner::current_job() {
  Guarded<std::deque<pool::PoolJob>>::Lock jobs(state_->jobs);
  if (!jobs->empty()) return jobs->back();
  // Read while the job lock is still held, in the order job lock, then error lock.
  auto last = state_->last_error.with_lock([](auto& e) { return e; });
  return fail(WorkError::other(last.value_or("waiting for work from the pool")));
}

std::optional<pool::PoolJob> PoolMiner::find_job(const consensus::BlockHeader& header) {
  const Bytes key = pool::job_key(header);
  Guarded<std::deque<pool::PoolJob>>::Lock jobs(state_->jobs);
  for (const pool::PoolJob& j : *jobs)
    if (pool::job_key(j.header) == key) return j;
  return std::nullopt;
}

Result<consensus::BlockId, std::string> PoolMiner::tip_id() {
  auto job = current_job();
  if (!job) return fail(job.error().text());
  return job->header.prev_id;
}

Result<std::optional<uint64_t>, WorkError> PoolMiner::tip_height() {
  const pool::PoolJob job = TW_TRY(current_job());
  // A job for height 100 means a tip at 99; height 0 stays 0, as subtracting would wrap round.
  return std::optional<uint64_t>(job.height == 0 ? 0 : job.height - 1);
}

Result<consensus::Block, WorkError> PoolMiner::block_template(const Hash32&, consensus::Algo algo) {
  const pool::PoolJob job = TW_TRY(current_job());
  if (job.header.algo != algo) return fail(WorkError::other("the pool sent work of another algorithm"));
  consensus::Block b;
  b.header = job.header;
  b.proof = consensus::PowProof::native();
  consensus::Transaction placeholder;
  placeholder.version = 1;
  placeholder.lock_time = static_cast<uint32_t>(job.height);
  b.transactions.push_back(std::move(placeholder));
  return b;
}

Result<void, WorkError> PoolMiner::submit_block(const consensus::Block& block) {
  const auto job = find_job(block.header);
  if (!job) return fail(WorkError::other("the pool's job is gone"));
  // The counter starts at 1, so the first submit has id 3.
  const uint64_t id = state_->submit_counter.fetch_add(1) + 2;
  std::optional<Hash32> mix;
  if (block.header.algo == consensus::Algo::KawPow) mix = block.header.extra;
  auto sent = state_->send_line(pool::submit_line(id, job->id, block.header.nonce, mix));
  if (!sent) return fail(WorkError::other(sent.error()));
  // Success means only that the line was written. The pool's verdict arrives later in talk(),
  // which counts it as accepted or rejected.
  return {};
}

std::optional<uint256_t> PoolMiner::share_target(const consensus::Block& block) {
  const auto job = find_job(block.header);
  // No target is given once the job has been dropped, so the caller must handle an empty result.
  if (!job) return std::nullopt;
  return job->target;
}

}  // namespace tallwick::miner
