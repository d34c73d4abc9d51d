/*
 * Pins down the wire text and the reading rules of the pool protocol without a network. The
 * request builders are compared byte for byte, and a table of whole lines goes through read_line,
 * checking either the exact error sentence or the kind of message. Further tests look at the
 * values a job and a nonce base carry and at which header fields change a job's key. Small helpers
 * build the input lines from one fixed header per algorithm, so a case differs from a good line
 * just in the piece it spoils.
 */
#include "components/miner/pool_protocol.h"

#include <gtest/gtest.h>

#include "components/common/codec.h"

namespace tallwick::miner::pool {
namespace {

// Uses fixed values throughout, so two calls with the same algorithm give equal headers; the test
// of a job's fields compares a decoded header with a fresh one.
consensus::BlockHeader header(consensus::Algo algo) {
  consensus::BlockHeader h;
  h.version = 5;
  h.prev_id.fill(0xab);
  h.bits = 0x207fffff;
  h.algo = algo;
  h.time = 1'800'000'000;
  if (algo == consensus::Algo::RandomX || algo == consensus::Algo::KawPow) h.extra.fill(0x5e);
  return h;
}

std::string header_hex(consensus::Algo algo = consensus::Algo::RandomX) {
  return hex::encode(common::codec::to_bytes(header(algo)));
}

// 64 digits, or 32 bytes: four zero bytes and then 28 of 0xff, which read as 2^224 - 1.
const std::string kTarget = std::string(8, '0') + std::string(56, 'f');

// The values are pasted in as raw JSON, so a text must come through q() first, and a case can put
// null or a bare number where a text belongs. `clean` is a whole member with its leading comma, or
// empty to leave it out.
std::string notify(const std::string& job, const std::string& hdr, const std::string& target,
                   const std::string& height, const std::string& clean = "") {
  return R"({"method":"mining.notify","params":{"job":)" + job + R"(,"header":)" + hdr + R"(,"target":)" +
         target + R"(,"height":)" + height + clean + "}}\n";
}

// Adds quotes without escaping, so it suits only text that needs none.
std::string q(const std::string& s) { return "\"" + s + "\""; }

TEST(PoolRequests, AreCompactJsonLinesInTheFixedOrder) {
  EXPECT_EQ(subscribe_line("randomx"),
            "{\"id\":1,\"method\":\"mining.subscribe\",\"params\":[\"tallwick-miner/0.2.4\",\"randomx\"]}\n");
  EXPECT_EQ(authorize_line("tlwk1payout", "tallwick-wallet"),
            "{\"id\":2,\"method\":\"mining.authorize\",\"params\":[\"tlwk1payout\",\"tallwick-wallet\"]}\n");
  // The nonce's leading zero digits must survive, and the missing mix must still fill its place as
  // null.
  EXPECT_EQ(submit_line(3, "job00001", 0x00ff000000000007, std::nullopt),
            "{\"id\":3,\"method\":\"mining.submit\",\"params\":[\"job00001\",\"00ff000000000007\",null]}\n");
  Hash32 mix;
  mix.fill(0xc4);
  EXPECT_EQ(submit_line(17, "abcdefgh", 1, mix),
            "{\"id\":17,\"method\":\"mining.submit\",\"params\":[\"abcdefgh\",\"0000000000000001\",\"" +
                hex::encode(mix) + "\"]}\n");
  EXPECT_EQ(hex::encode(mix).size(), 64u);
}

TEST(PoolAlgorithms, FourNamesAndNothingAbove) {
  EXPECT_EQ(algo_name(0), "sha256d");
  EXPECT_EQ(algo_name(1), "scrypt");
  EXPECT_EQ(algo_name(2), "randomx");
  EXPECT_EQ(algo_name(3), "kawpow");
  // 4 is the first number past the names.
  EXPECT_EQ(algo_name(4), std::nullopt);
}

TEST(NoncePrefix, FourHexCharactersOrAPlusAndThree) {
  // The refusals come from different steps: "0ff" and "00fff" have the wrong length, "00fg" fails
  // on its last digit, and "++ff" keeps a plus after the first is dropped.
  const std::pair<const char*, std::optional<uint16_t>> cases[] = {
      {"00ff", 0x00ff},       {"ABCD", 0xabcd},       {"aBcD", 0xabcd},        {"+fff", 0x0fff},
      {"ffff", 0xffff},       {"0ff", std::nullopt},  {"00fff", std::nullopt}, {"00fg", std::nullopt},
      {"-0ff", std::nullopt}, {"++ff", std::nullopt}, {" 0ff", std::nullopt},  {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_nonce_prefix(text), want) << text;
}

// Every message the pool can send and what it does, as one table.
TEST(PoolLines, EveryReplyNotificationAndRefusal) {
  const std::string hdr = q(header_hex());
  // The header is a RandomX one to match the algorithm number 2 passed to read_line below, so the
  // altered notices fail on the altered piece and not on the algorithm.
  const std::string ok_job = notify(q("job00001"), hdr, q(kTarget), "7");
  // An id of 2.0, "3", -1 or 0 isn't a reply id, so such lines are ignored: 2.0 with a false
  // result doesn't count as a refused payout. A repeated member makes the whole line count as not
  // JSON. The headers cover one byte too few, one too many, an odd digit count and a "0x" start.
  const struct {
    std::string line;
    const char* error;  // nullptr: accepted
    int kind;           // 0 ignored, 1 job, 2 nonce base, 3 share accepted, 4 share rejected
  } cases[] = {
      {R"({"id":1,"result":{"nonce_prefix":"00ff","other":1}})"
       "\n",
       nullptr, 2},
      {R"({"id":1,"result":{"nonce_prefix":"0ff"}})"
       "\n",
       "it gave no nonce range", 0},
      {R"({"id":1,"result":{"nonce_prefix":"00fff"}})"
       "\n",
       "it gave no nonce range", 0},
      {R"({"id":1,"result":{"nonce_prefix":"00fx"}})"
       "\n",
       "it gave no nonce range", 0},
      {R"({"id":1,"result":{"nonce_prefix":255}})"
       "\n",
       "it gave no nonce range", 0},
      {R"({"id":1,"result":null,"error":"fine really"})"
       "\n",
       "it gave no nonce range", 0},
      {R"({"id":2,"result":true})"
       "\n",
       nullptr, 0},
      {R"({"id":2,"result":{}})"
       "\n",
       nullptr, 0},
      {R"({"id":2,"result":false})"
       "\n",
       "it refused the payout address", 0},
      {R"({"id":2,"result":null})"
       "\n",
       "it refused the payout address", 0},
      {R"({"id":3,"result":true})"
       "\n",
       nullptr, 3},
      {R"({"id":9,"result":{"status":"OK"}})"
       "\n",
       nullptr, 3},
      {R"({"id":4,"result":null,"error":[23,"low difficulty"]})"
       "\n",
       nullptr, 4},
      {R"({"id":5,"result":"yes"})"
       "\n",
       nullptr, 4},
      {R"({"id":2.0,"result":false})"
       "\n",
       nullptr, 0},
      {R"({"id":"3","result":true})"
       "\n",
       nullptr, 0},
      {R"({"id":-1,"result":true})"
       "\n",
       nullptr, 0},
      {R"({"id":0,"result":true})"
       "\n",
       nullptr, 0},
      {R"({"result":true})"
       "\n",
       nullptr, 0},
      {R"({"id":null,"method":"mining.set_difficulty","params":[8]})"
       "\n",
       nullptr, 0},
      {R"({"id":3,"result":true})"
       "\r\n",
       nullptr, 3},
      {"\n", "it sent something that isn't JSON", 0},
      {"{\"id\":3,\n", "it sent something that isn't JSON", 0},
      {R"({"id":3,"id":4})"
       "\n",
       "it sent something that isn't JSON", 0},
      {ok_job, nullptr, 1},
      {notify(q("job00001"), hdr, q(kTarget), "7", R"(,"clean":true)"), nullptr, 1},
      {notify(q("job0001"), hdr, q(kTarget), "7"), "it sent a bad job: its id", 0},
      {notify(q("job000001"), hdr, q(kTarget), "7"), "it sent a bad job: its id", 0},
      {notify("12345678", hdr, q(kTarget), "7"), "it sent a bad job: its id", 0},
      {notify(q("job00001"), q(header_hex().substr(2)), q(kTarget), "7"), "it sent a bad job: its header", 0},
      {notify(q("job00001"), q(header_hex() + "00"), q(kTarget), "7"), "it sent a bad job: its header", 0},
      {notify(q("job00001"), q(header_hex().substr(1)), q(kTarget), "7"), "it sent a bad job: its header", 0},
      {notify(q("job00001"), q("0x" + header_hex().substr(2)), q(kTarget), "7"),
       "it sent a bad job: its header", 0},
      {notify(q("job00001"), "null", q(kTarget), "7"), "it sent a bad job: its header", 0},
      {notify(q("job00001"), q(header_hex(consensus::Algo::KawPow)), q(kTarget), "7"),
       "it sent a bad job: another algorithm", 0},
      {notify(q("job00001"), hdr, q(kTarget.substr(2)), "7"), "it sent a bad job: its target", 0},
      {notify(q("job00001"), hdr, q(kTarget + "ff"), "7"), "it sent a bad job: its target", 0},
      {notify(q("job00001"), hdr, "17", "7"), "it sent a bad job: its target", 0},
      {notify(q("job00001"), hdr, q(kTarget), "4294967296"), "it sent a bad job: its height", 0},
      {notify(q("job00001"), hdr, q(kTarget), "-1"), "it sent a bad job: its height", 0},
      {notify(q("job00001"), hdr, q(kTarget), "5.0"), "it sent a bad job: its height", 0},
      {notify(q("job00001"), hdr, q(kTarget), q("7")), "it sent a bad job: its height", 0},
      {notify(q("job00001"), hdr, q(kTarget), "4294967295"), nullptr, 1},
      {R"({"method":"mining.notify","params":[1,2]})"
       "\n",
       "it sent a bad job: its id", 0},
  };
  for (const auto& c : cases) {
    auto m = read_line(c.line, 2);
    // A refused line yields no message, so `kind` isn't compared for it and its 0 there means
    // nothing.
    if (c.error) {
      ASSERT_FALSE(m) << c.line;
      EXPECT_EQ(m.error(), c.error) << c.line;
      continue;
    }
    // Stops the test on failure, since the next statement reads the message out of m.
    ASSERT_TRUE(m) << c.line << ": " << m.error();
    // Turns the variant into the table's numbers. A share answer splits into 3 and 4 by its flag,
    // and what remains is Ignored, 0.
    const int kind = std::holds_alternative<JobNotice>(*m)     ? 1
                     : std::holds_alternative<NonceBase>(*m)   ? 2
                     : std::holds_alternative<ShareAnswer>(*m) ? (std::get<ShareAnswer>(*m).accepted ? 3 : 4)
                                                               : 0;
    EXPECT_EQ(kind, c.kind) << c.line;
  }
}

TEST(PoolLines, AJobCarriesItsFieldsAndTheNonceBaseItsPrefix) {
  // The result is kept in m because n below refers into it.
  auto m = read_line(notify(q("job00001"), q(header_hex()), q(kTarget), "77", R"(,"clean":true)"), 2);
  ASSERT_TRUE(m);
  const JobNotice& n = std::get<JobNotice>(*m);
  EXPECT_TRUE(n.clean);
  EXPECT_EQ(n.job.id, "job00001");
  EXPECT_EQ(n.job.header, header(consensus::Algo::RandomX));
  EXPECT_EQ(n.job.height, 77u);
  // Four leading zero bytes leave 224 one bits, which also shows that the target is read most
  // significant byte first.
  EXPECT_EQ(n.job.target, (uint256_t(1) << 224) - 1);
  auto clean_text =
      read_line(notify(q("job00001"), q(header_hex()), q(kTarget), "7", R"(,"clean":"true")"), 2);
  // The text "true" isn't a JSON boolean, so the job is taken but not as a clean one.
  EXPECT_FALSE(std::get<JobNotice>(*clean_text).clean);
  auto base = read_line(R"({"id":1,"result":{"nonce_prefix":"00ff"}})"
                        "\n",
                        2);
  // The prefix "00ff" is 255 and lands in the top 16 bits.
  EXPECT_EQ(std::get<NonceBase>(*base).base, uint64_t{255} << 48);
}

TEST(PoolJobKey, IgnoresTheNonceAndButForRandomxTheExtraField) {
  // RandomX is the one algorithm here whose extra field belongs to the key; the other two show
  // that it is left out for them.
  for (auto algo : {consensus::Algo::Sha256d, consensus::Algo::RandomX, consensus::Algo::KawPow}) {
    consensus::BlockHeader a = header(algo), b = a;
    b.nonce = 99;
    EXPECT_EQ(job_key(a), job_key(b));
    // The nonces still differ at this point, but the first check has shown that they don't count,
    // so the extra field alone decides the next one.
    b.extra.fill(0x01);
    EXPECT_EQ(job_key(a) == job_key(b), algo != consensus::Algo::RandomX) << static_cast<int>(algo);
    // Starting again from a leaves the time as the sole difference, and that must change the key
    // for each algorithm.
    b = a;
    b.time += 1;
    EXPECT_NE(job_key(a), job_key(b));
  }
}

}  // namespace
}  // namespace tallwick::miner::pool
