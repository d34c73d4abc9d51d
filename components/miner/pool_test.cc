// The pool session against a scripted pool on loopback, in the clear and
// over the pinned TLS link.
#include "components/miner/pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "components/common/codec.h"
#include "components/miner/engine.h"
#include "components/miner/pool_testing.h"
#include "components/miner/testing.h"
#include "components/miner/tls.h"

namespace tallwick::miner {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::Identity;
using testing::PoolConn;
using testing::PoolServer;
using testing::process_threads;

// Drops the pool and waits until its session (and bridge) threads are gone.
bool let_go(std::shared_ptr<PoolMiner>& pool, std::size_t threads_before) {
  // Only the caller's reference is dropped, so the threads end here just when it was the last one.
  // `threads_before` counts the whole process: take it after the server is up and before the pool
  // starts, so that whatever threads the server has count on both sides.
  pool.reset();
  return eventually([&] { return process_threads() == threads_before; });
}

// The tag goes into both the previous id and the time, so different tags give different jobs, and
// a test can tell from tip_id() which one is current.
consensus::BlockHeader job_header(consensus::Algo algo, uint8_t tag) {
  consensus::BlockHeader h;
  h.version = 5;
  h.prev_id.fill(tag);
  h.bits = 0x207fffff;
  h.algo = algo;
  h.time = 1'800'000'000 + tag;
  if (algo == consensus::Algo::RandomX) h.extra.fill(0x5e);
  return h;
}

// The default target is the largest 256-bit number, which any hash meets, so shares need no
// mining. The height is 64 bits wide here so that a test can send one beyond the 32 bits the
// protocol takes.
std::string notify(const std::string& id, const consensus::BlockHeader& h, uint64_t height,
                   bool clean = false, const std::string& target = std::string(64, 'f')) {
  return R"({"method":"mining.notify","params":{"job":")" + id + R"(","header":")" +
         hex::encode(common::codec::to_bytes(h)) + R"(","target":")" + target + R"(","height":)" +
         std::to_string(height) + (clean ? R"(,"clean":true)" : "") + "}}\n";
}

// Gives a nonce base of 255 << 48.
const std::string kPrefix00ff = R"({"id":1,"result":{"nonce_prefix":"00ff"}})"
                                "\n";
const std::string kAuthorized = R"({"id":2,"result":true})"
                                "\n";

// The error is visible only while tip_id() has no job to report. A job still held hides it behind
// the marker text, so a test polling for an error also waits for the jobs to go.
std::string last_error(PoolMiner& p) {
  auto t = p.tip_id();
  return t ? std::string("(a job is kept)") : t.error();
}

// Logs in on the connection the session made; checks both request lines.
void login(PoolConn& c, const char* algo = "randomx") {
  // The payout and worker are fixed in the expected text, so a pool must be started with
  // "tlwk1payout" and "tallwick-wallet", and `algo` must be the name of the number it was given.
  EXPECT_EQ(c.read_line(),
            std::string(R"({"id":1,"method":"mining.subscribe","params":["tallwick-miner/0.2.4",")") + algo +
                "\"]}\n");
  EXPECT_EQ(c.read_line(),
            R"({"id":2,"method":"mining.authorize","params":["tlwk1payout","tallwick-wallet"]})"
            "\n");
  // Both replies go out in one write, so the session has to split what it reads into lines itself.
  c.write(kPrefix00ff + kAuthorized);
}

// One connection is carried through login, a job, shares, their answers, the dropping of old jobs
// and the shutdown. The steps build on each other: the ids and the list of kept jobs depend on
// everything sent before.
TEST(PoolSession, LoginJobsSharesAndTheirAnswers) {
  PoolServer server;
  const std::size_t before = process_threads();
  auto pool = PoolMiner::start_unpinned(server.address(), "tlwk1payout", "tallwick-wallet", 2);
  // These two checks can't race with the session thread, as the test has written nothing to the
  // connection yet.
  EXPECT_EQ(last_error(*pool), "waiting for work from the pool");
  EXPECT_EQ(pool->nonce_base(), 0u);
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  login(*conn);
  // The session reads on its own thread, so effects of a write are polled for here and below
  // instead of being checked at once.
  ASSERT_TRUE(eventually([&] { return pool->nonce_base() == uint64_t{255} << 48; }));

  const consensus::BlockHeader first = job_header(consensus::Algo::RandomX, 1);
  conn->write(notify("job00001", first, 100));
  ASSERT_TRUE(eventually([&] { return pool->tip_id().has_value(); }));
  EXPECT_EQ(pool->tip_id().value(), first.prev_id);
  // The notice names the height of the block to be mined, 100, so the tip below it is at 99.
  EXPECT_EQ(pool->tip_height().value(), std::optional<uint64_t>(99));
  // The session runs with algorithm 2, so a template for another one is refused even though a job
  // is at hand.
  auto kaw = pool->block_template(Hash32{}, consensus::Algo::KawPow);
  ASSERT_FALSE(kaw);
  EXPECT_EQ(kaw.error().text(), "the pool sent work of another algorithm");
  auto block = pool->block_template(Hash32{}, consensus::Algo::RandomX);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->header, first);
  // The template holds a single transaction without inputs, whose lock time is the job's height.
  ASSERT_EQ(block->transactions.size(), 1u);
  EXPECT_EQ(block->transactions[0].version, 1u);
  EXPECT_TRUE(block->transactions[0].inputs.empty());
  EXPECT_EQ(block->transactions[0].lock_time, 100u);
  // 64 digits of f read as the largest 256-bit value.
  EXPECT_EQ(pool->share_target(*block), std::numeric_limits<uint256_t>::max());

  // A share: the job's id, the nonce in 16 digits, no mix for RandomX.
  block->header.nonce = (uint64_t{255} << 48) | 7;
  ASSERT_TRUE(pool->submit_block(*block));
  // The first share is number 3 because the login requests took 1 and 2.
  EXPECT_EQ(conn->read_line(),
            R"({"id":3,"method":"mining.submit","params":["job00001","00ff000000000007",null]})"
            "\n");
  // Another extra field is another RandomX job.
  consensus::Block other = *block;
  other.header.extra.fill(0x01);
  EXPECT_EQ(pool->share_target(other), std::nullopt);
  EXPECT_EQ(pool->submit_block(other).error().text(), "the pool's job is gone");

  // The share refused just above used up no id, so this one goes out as 4. Its nonce lies outside
  // the pool's prefix and is sent all the same.
  block->header.nonce = 8;
  ASSERT_TRUE(pool->submit_block(*block));
  EXPECT_EQ(conn->read_line(),
            R"({"id":4,"method":"mining.submit","params":["job00001","0000000000000008",null]})"
            "\n");
  // Two answers arrive in one write. A null result counts as a rejection, so each counter should
  // move by one.
  conn->write(R"({"id":3,"result":true})"
              "\n"
              R"({"id":4,"result":null,"error":"stale"})"
              "\n");
  ASSERT_TRUE(eventually([&] { return pool->accepted_shares() == 1 && pool->rejected_shares() == 1; }));

  // Eight jobs are kept: after eight more the first one's shares are refused.
  for (uint8_t k = 2; k <= 9; ++k)
    conn->write(notify("job0000" + std::to_string(k), job_header(consensus::Algo::RandomX, k), k));
  // Lines are handled in order, so once the ninth job is the tip the seven before it are in as
  // well.
  ASSERT_TRUE(
      eventually([&] { return pool->tip_id().value() == job_header(consensus::Algo::RandomX, 9).prev_id; }));
  // The kept jobs are now 2 to 9, and this block still has the header of job 1.
  EXPECT_EQ(pool->submit_block(*block).error().text(), "the pool's job is gone");
  // Only the header is swapped, since that is what a block is matched to its job by. Job 2 is the
  // oldest one still kept.
  consensus::Block second = *block;
  second.header = job_header(consensus::Algo::RandomX, 2);
  EXPECT_TRUE(pool->share_target(second));
  // A clean job drops every earlier one.
  conn->write(notify("job00010", job_header(consensus::Algo::RandomX, 10), 10, true));
  // The lost share target is the sign that the clean job has been handled.
  ASSERT_TRUE(eventually([&] { return !pool->share_target(second); }));
  EXPECT_EQ(pool->submit_block(second).error().text(), "the pool's job is gone");
  EXPECT_TRUE(let_go(pool, before)) << "the session thread is left";
}

TEST(PoolSession, ConcurrentSubmitsAreWholeLinesWithNextIds) {
  PoolServer server;
  // Algorithm 0 is the "sha256d" that login() is told to expect below.
  auto pool = PoolMiner::start_unpinned(server.address(), "tlwk1payout", "tallwick-wallet", 0);
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  login(*conn, "sha256d");
  const consensus::BlockHeader h = job_header(consensus::Algo::Sha256d, 1);
  conn->write(notify("job00001", h, 5));
  ASSERT_TRUE(eventually([&] { return pool->tip_id().has_value(); }));
  auto block = pool->block_template(Hash32{}, consensus::Algo::Sha256d).value();
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t)
    senders.emplace_back([&, t] {
      // Each sender changes the nonce in a copy of its own, and t is captured by value because the
      // loop goes on changing it.
      consensus::Block b = block;
      for (int k = 0; k < 50; ++k) {
        // The thread number keeps the nonces apart: 0 to 49, 1000 to 1049, and so on.
        b.header.nonce = static_cast<uint64_t>(t * 1000 + k);
        EXPECT_TRUE(pool->submit_block(b));
      }
    });
  for (auto& s : senders) s.join();
  std::set<uint64_t> ids;
  for (int k = 0; k < 200; ++k) {
    const std::string line = conn->read_line();
    // If two submits were mixed on the wire, a line would lose its proper start or end.
    ASSERT_TRUE(line.starts_with(R"({"id":)") && line.ends_with("]}\n")) << line;
    // The opening {"id": is six characters long, and the number ends at the comma after it.
    ids.insert(std::stoull(line.substr(6)));
  }
  // 200 different ids with 3 as the smallest and 202 as the largest leave no gap.
  EXPECT_EQ(ids.size(), 200u);
  EXPECT_EQ(*ids.begin(), 3u);
  EXPECT_EQ(*ids.rbegin(), 202u);
}

TEST(PoolSession, ReconnectsAfterAFailureKeepingTheNonceBaseAndSubmitIds) {
  PoolServer server;
  auto pool = PoolMiner::start_unpinned(server.address(), "tlwk1payout", "tallwick-wallet", 0);
  {
    // The connection belongs to this block and closes when the block ends, which is the failure
    // the session must recover from.
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    login(*conn, "sha256d");
    conn->write(notify("job00001", job_header(consensus::Algo::Sha256d, 1), 5));
    ASSERT_TRUE(eventually([&] { return pool->tip_id().has_value(); }));
    auto b = pool->block_template(Hash32{}, consensus::Algo::Sha256d).value();
    ASSERT_TRUE(pool->submit_block(b));
    EXPECT_TRUE(conn->read_line().starts_with(R"({"id":3,)"));
  }
  // The pool closed: its jobs are served through the back-off, submits fail.
  ASSERT_TRUE(eventually([&] {
    auto b = pool->block_template(Hash32{}, consensus::Algo::Sha256d);
    // One poll can submit twice, and a submit refused for want of a connection still uses an id.
    // How many are used varies from run to run, which is why the expected id is worked out from
    // the counter further down.
    return b && !pool->submit_block(*b) && pool->submit_block(*b).error().text() == "not connected";
  }));
  // This can hold only once the kept job is gone, as last_error() reports a held job first.
  ASSERT_TRUE(eventually([&] { return last_error(*pool) == "the pool: it closed the connection"; }));
  auto again = server.accept();
  ASSERT_TRUE(again);
  // The new connection has had no subscribe reply yet, so the base is still the one from the first
  // login.
  EXPECT_EQ(pool->nonce_base(), uint64_t{255} << 48);
  EXPECT_TRUE(again->read_line().starts_with(R"({"id":1,"method":"mining.subscribe")"));
  EXPECT_TRUE(again->read_line().starts_with(R"({"id":2,"method":"mining.authorize")"));
  // A different prefix makes the change of nonce base visible.
  again->write(R"({"id":1,"result":{"nonce_prefix":"0102"}})"
               "\n" +
               kAuthorized + notify("job00002", job_header(consensus::Algo::Sha256d, 2), 6));
  ASSERT_TRUE(eventually([&] { return pool->nonce_base() == uint64_t{0x0102} << 48; }));
  ASSERT_TRUE(eventually([&] { return pool->tip_id().has_value(); }));
  // Ids go on from the first connection's; refused submits used theirs too.
  auto b = pool->block_template(Hash32{}, consensus::Algo::Sha256d).value();
  // Read before the submit, which moves the counter on.
  const uint64_t next = pool->state()->submit_counter.load() + 2;
  // The first share took 3 and at least one refused submit followed it, so the next id is 5 or
  // more.
  EXPECT_GT(next, 4u);
  ASSERT_TRUE(pool->submit_block(b));
  EXPECT_TRUE(again->read_line().starts_with(R"({"id":)" + std::to_string(next) + ","));
}

TEST(PoolSession, TheWaitBeforeReconnectingGrowsToAMinute) {
  std::vector<long> waits;
  std::chrono::milliseconds d = 2s;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(d.count() / 1000);
    // The wait doubles from two seconds until the cap cuts in: after 32 comes 60, not 64, and it
    // stays there.
    d = pool_session::next_delay(d);
  }
  EXPECT_EQ(waits, (std::vector<long>{2, 4, 8, 16, 32, 60, 60, 60}));
}

// Every failure a connection can end with, each on a fresh session.
TEST(PoolSession, EveryErrorTextTheProtocolProduces) {
  // As many bytes as a line may hold but with no line feed among them, so the limit is reached
  // without a line.
  const std::string long_line = std::string(16'385, ' ');
  // 2 + 16,382 + 1 bytes make 16,385, exactly the limit with the line feed counted. The empty
  // object is a message that changes nothing, so the close is what the session reports.
  const std::string longest_ok = "{}" + std::string(16'382, ' ') + "\n";
  // `name` is more than a label: the loop below closes the connection when it ends with "then a
  // close".
  const struct {
    const char* name;
    std::string script;  // what the pool sends after the two requests
    uint8_t algo;
    const char* error;
  } cases[] = {
      {"a line too long", long_line, 2, "it sent a line too long"},
      {"a cut-off last line, then a close", R"({"id":3,"result":true})", 2, "it sent a line too long"},
      {"an empty line", "\n", 2, "it sent something that isn't JSON"},
      {"not JSON", "hello pool\n", 2, "it sent something that isn't JSON"},
      {"the longest line, then a close", longest_ok, 2, "it closed the connection"},
      {"no nonce range",
       R"({"id":1,"result":{"nonce_prefix":"0ff"}})"
       "\n",
       2, "it gave no nonce range"},
      {"a refused payout",
       kPrefix00ff + R"({"id":2,"result":false})"
                     "\n",
       2, "it refused the payout address"},
      {"a bad job id",
       R"({"method":"mining.notify","params":{"job":"1234567"}})"
       "\n",
       2, "it sent a bad job: its id"},
      {"another algorithm", notify("job00001", job_header(consensus::Algo::Sha256d, 1), 1), 2,
       "it sent a bad job: another algorithm"},
      {"a bad height", notify("job00001", job_header(consensus::Algo::RandomX, 1), 4294967296), 2,
       "it sent a bad job: its height"},
      {"a bad target", notify("job00001", job_header(consensus::Algo::RandomX, 1), 1, false, "ff"), 2,
       "it sent a bad job: its target"},
  };
  for (const auto& c : cases) {
    PoolServer server;
    auto pool = PoolMiner::start_unpinned(server.address(), "tlwk1payout", "tallwick-wallet", c.algo);
    auto conn = server.accept();
    ASSERT_TRUE(conn) << c.name;
    // Both requests are read first so that the script is sent only after them; their text is
    // checked in other tests.
    EXPECT_FALSE(conn->read_line().empty()) << c.name;
    EXPECT_FALSE(conn->read_line().empty()) << c.name;
    conn->write(c.script);
    if (std::string(c.name).ends_with("then a close")) conn.reset();
    EXPECT_TRUE(eventually([&] { return last_error(*pool) == std::string("the pool: ") + c.error; }))
        << c.name << ": " << last_error(*pool);
    pool->stop();
  }

  // Failures before any line.
  {
    PoolServer server;
    // 7 is past the last algorithm name. The connection is still made before the session reports
    // the error.
    auto pool = PoolMiner::start_unpinned(server.address(), "tlwk1payout", "tallwick-wallet", 7);
    auto conn = server.accept();
    ASSERT_TRUE(conn);
    EXPECT_TRUE(eventually([&] { return last_error(*pool) == "the pool: unknown algorithm"; }))
        << last_error(*pool);
  }
  {
    // The .invalid domain is reserved and never resolves, so the test needs no outside server.
    auto pool = PoolMiner::start_unpinned("no-such-pool.invalid:3333", "tlwk1payout", "tallwick-wallet", 2);
    EXPECT_TRUE(eventually([&] { return last_error(*pool) == "the pool: its address doesn't resolve"; }))
        << last_error(*pool);
  }
  {
    int port = 0;
    {
      PoolServer closed;
      port = std::stoi(closed.address().substr(10));
    }
    auto pool =
        PoolMiner::start_unpinned("127.0.0.1:" + std::to_string(port), "tlwk1payout", "tallwick-wallet", 2);
    EXPECT_TRUE(eventually([&] {
      // 111 is the Linux number for a refused connection.
      return last_error(*pool) == "the pool: couldn't connect: Connection refused (os error 111)";
    })) << last_error(*pool);
  }
}

// Runs the whole way from a job notice through real hashing to counted shares, with the pool
// handed to the miner as its source of work.
TEST(PoolLane, AProcessorLaneMinesSharesForThePool) {
  PoolServer server;
  auto pool = PoolMiner::start_unpinned(server.address(), "tlwk1payout", "tallwick-wallet", 0);
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  login(*conn, "sha256d");
  consensus::BlockHeader h = job_header(consensus::Algo::Sha256d, 1);
  h.bits = 0x1d00ffff;  // the block target is far; the share target is what hits
  // One zero digit in front leaves about one hash in 16 that meets the target, so shares come
  // quickly.
  conn->write(notify("job00001", h, 5, false, "0" + std::string(63, 'f')));
  MinerSettings s = MinerSettings::new_(Hash32{}, common::Network::Testnet);
  s.algorithm = consensus::Algo::Sha256d;
  s.threads = 2;
  Miner lane = Miner::start_cpu(pool, std::make_shared<NullPowerProbe>(), s);
  for (int k = 0; k < 5; ++k) {
    const std::string line = conn->read_line(30s);
    ASSERT_TRUE(line.starts_with(R"({"id":)")) << line;
    // The nonce carries the pool's prefix in its top 16 bits.
    EXPECT_NE(line.find(R"(["job00001","00ff)"), std::string::npos) << line;
    // The text up to the first comma is {"id": and the number, so the reply carries the id of the
    // share just read.
    conn->write(line.substr(0, line.find(',')) + R"(,"result":true})"
                                                 "\n");
  }
  // At least five, not exactly: the lane goes on mining, but the test has answered just the five
  // shares it read.
  ASSERT_TRUE(eventually([&] { return pool->accepted_shares() >= 5; }));
  EXPECT_GE(lane.stats().shares_accepted, 5u);
  // The bits ask for roughly one hash in 2^32, so a block during this short run isn't expected.
  EXPECT_EQ(lane.stats().blocks_found, 0u);
}

TEST(PinnedLink, TheFingerprintTextReadsWithColonsAndWhiteSpace) {
  // 64 digits for 32 bytes, in mixed case and with a last byte unlike the others, so that order
  // and case are both tested.
  const std::string bare = std::string(62, 'a') + "0F";
  std::string colons;
  // A colon goes before each pair but the first.
  for (std::size_t i = 0; i < bare.size(); i += 2) colons += (i ? ":" : "") + bare.substr(i, 2);
  const auto want = tls::parse_fingerprint(bare);
  ASSERT_TRUE(want);
  EXPECT_EQ((*want)[31], 0x0f);
  EXPECT_EQ(tls::parse_fingerprint("  " + colons + "\n"), want);
  // This one and the next three are a byte short, a byte long, an odd number of digits, and not
  // hex at all.
  EXPECT_EQ(tls::parse_fingerprint(bare.substr(2)), std::nullopt);
  EXPECT_EQ(tls::parse_fingerprint(bare + "ab"), std::nullopt);
  EXPECT_EQ(tls::parse_fingerprint(bare.substr(1)), std::nullopt);
  EXPECT_EQ(tls::parse_fingerprint("zz" + bare.substr(2)), std::nullopt);
}

TEST(PinnedLink, APoolWithThePinnedCertificateIsTalkedToOverTls13) {
  // Expired and issued for another name: the digest alone decides.
  Identity id("elsewhere.example", true);
  PoolServer server(&id);
  const std::size_t before = process_threads();
  auto pool =
      PoolMiner::start_pinned(server.address(), id.fingerprint(), "tlwk1payout", "tallwick-wallet", 2);
  auto conn = server.accept();
  ASSERT_TRUE(conn);
  login(*conn);
  conn->write(notify("job00001", job_header(consensus::Algo::RandomX, 1), 3));
  ASSERT_TRUE(eventually([&] { return pool->tip_id().has_value(); }));
  auto b = pool->block_template(Hash32{}, consensus::Algo::RandomX).value();
  b.header.nonce = 1;
  ASSERT_TRUE(pool->submit_block(b));
  // The line is the same as in the clear; the link changes nothing in the protocol or the
  // numbering.
  EXPECT_EQ(conn->read_line(),
            R"({"id":3,"method":"mining.submit","params":["job00001","0000000000000001",null]})"
            "\n");
  conn->write(R"({"id":3,"result":true})"
              "\n");
  ASSERT_TRUE(eventually([&] { return pool->accepted_shares() == 1; }));
  // Stopping shuts the link: the pool sees its connection end.
  pool->stop();
  // Checked before the pool object is dropped, so stop() alone must have ended the connection.
  EXPECT_TRUE(conn->closed_by_client());
  EXPECT_TRUE(let_go(pool, before)) << "a session or bridge thread is left";
}

TEST(PinnedLink, AnotherCertificateOrAnOlderTlsIsRefused) {
  Identity pinned, other;
  const struct {
    const char* name;
    const Identity* presented;
    int max_version;
  } cases[] = {
      {"another certificate", &other, TLS1_3_VERSION},
      {"the pinned certificate over TLS 1.2 only", &pinned, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    PoolServer server(c.presented, c.max_version);
    // The pinned fingerprint is used in both cases. The first server shows a different
    // certificate, the second the right one over a version that is too old.
    auto pool =
        PoolMiner::start_pinned(server.address(), pinned.fingerprint(), "tlwk1payout", "tallwick-wallet", 2);
    // No connection comes out of the server's side when the client turns the link down.
    EXPECT_FALSE(server.accept()) << c.name;
    EXPECT_TRUE(eventually([&] {
      // Both refusals end in the same sentence, so the text doesn't tell an old TLS version from a
      // wrong certificate.
      return last_error(*pool) ==
             "the pool: couldn't connect securely: the pool's key isn't the expected one";
    })) << c.name
        << ": " << last_error(*pool);
  }
  // The text is refused for its form alone, so no server is needed, and the kind marks it as bad
  // input and not a failed link.
  auto bad_host = tls::connect_pinned(nullptr, 0, "not a host!", pinned.fingerprint(), 10s);
  ASSERT_FALSE(bad_host);
  EXPECT_EQ(bad_host.error().text(), "not a host name");
  EXPECT_EQ(bad_host.error().kind, IoError::Kind::InvalidInput);
}

TEST(PinnedLink, ASilentServerEndsInTheReadTimeOut) {
  Identity id;
  PoolServer server(&id);
  auto pool =
      PoolMiner::start_pinned(server.address(), id.fingerprint(), "tlwk1payout", "tallwick-wallet", 2);
  // Takes the connection but never answers the handshake. Holding it open matters: a close would
  // end the wait at once with a different error.
  const int held = server.accept_raw();
  ASSERT_GE(held, 0);
  // The read time-out has to run out before the error appears, hence the longer limit. On Linux a
  // socket read that times out reports error 11.
  EXPECT_TRUE(eventually(
      [&] {
        return last_error(*pool) ==
               "the pool: couldn't connect securely: Resource temporarily unavailable (os error 11)";
      },
      30s))
      << last_error(*pool);
  ::close(held);
  pool->stop();
}

}  // namespace
}  // namespace tallwick::miner
