// Published Noise_XX_25519_ChaChaPoly_BLAKE2s vectors (cacophony, noise-c and
// flynn/noise vector files; the sources are named in testdata), reproduced
// byte for byte, and the refusals a peer's bytes can cause.
#include "platform/noise/handshake_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace tallwick::platform::noise {
namespace {

using nlohmann::json;

// The path is built from the TW_TESTDATA macro, so the build must define it as a string literal.
json load_cases() {
  std::ifstream f(std::string(TW_TESTDATA) + "/noise_xx_25519_chachapoly_blake2s.json");
  return json::parse(f)["cases"];
}

Bytes hx(const json& v) { return hex::decode(v.get<std::string>()).value(); }
// The decoded temporary lives until the end of the full expression, long enough for Secret32 to
// copy it.
Secret32 key(const json& v) { return Secret32(ByteView(hx(v))); }

// Builds one side from a vector. The role picks the prefix, so the initiator reads init_prologue,
// init_static and init_ephemeral, and the responder the same fields under resp. Fixing the
// ephemeral is what makes the output repeatable.
HandshakeState make(const json& c, Role role) {
  const char* side = role == Role::Initiator ? "init" : "resp";
  auto b = Builder::parse(c["protocol_name"].get<std::string>()).value();
  Bytes prologue = hx(c[std::string(side) + "_prologue"]);
  b.local_private_key(key(c[std::string(side) + "_static"]))
      .prologue(prologue)
      .fixed_ephemeral_for_testing(key(c[std::string(side) + "_ephemeral"]));
  return (role == Role::Initiator ? b.build_initiator() : b.build_responder()).value();
}

// Plays each vector through both sides: three handshake messages first, then the remaining ones as
// transport messages. Every ciphertext must equal the recorded bytes and decrypt to the recorded
// payload.
TEST(NoiseVectors, EveryMessageAndHashMatches) {
  json cases = load_cases();
  // Guards against a truncated data file, with which the loop would pass while checking little or
  // nothing.
  ASSERT_GE(cases.size(), 5u);
  for (const json& c : cases) {
    SCOPED_TRACE(c["source"].get<std::string>());
    HandshakeState init = make(c, Role::Initiator);
    HandshakeState resp = make(c, Role::Responder);
    const json& msgs = c["messages"];
    ASSERT_GE(msgs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      // The direction comes from the vector; if it disagreed with the pattern, write_message would
      // refuse with WrongTurn.
      bool from_init = msgs[i]["sender"] == "initiator";
      HandshakeState& w = from_init ? init : resp;
      HandshakeState& r = from_init ? resp : init;
      Bytes payload = hx(msgs[i]["payload"]);
      auto ct = w.write_message(payload);
      ASSERT_TRUE(ct.has_value()) << ct.error().text();
      EXPECT_EQ(hex::encode(*ct), msgs[i]["ciphertext"].get<std::string>());
      auto pt = r.read_message(*ct);
      ASSERT_TRUE(pt.has_value()) << pt.error().text();
      EXPECT_EQ(*pt, payload);
    }
    ASSERT_TRUE(init.is_finished());
    ASSERT_TRUE(resp.is_finished());
    EXPECT_EQ(init.handshake_hash(), resp.handshake_hash());
    // Not every vector records the hash, so the comparison between the two sides above is the
    // check that runs for all.
    if (c.contains("handshake_hash")) {
      EXPECT_EQ(hex::encode(init.handshake_hash()), c["handshake_hash"].get<std::string>());
    }
    // Each side learnt the other's static key.
    EXPECT_EQ(*init.remote_static(), x25519_public(key(c["resp_static"])).value());
    EXPECT_EQ(*resp.remote_static(), x25519_public(key(c["init_static"])).value());

    TransportCiphers ti = init.into_transport().value();
    TransportCiphers tr = resp.into_transport().value();
    // Indices go on from 3, but each direction's cipher counts its own nonces from 0.
    for (std::size_t i = 3; i < msgs.size(); ++i) {
      SCOPED_TRACE(i);
      bool from_init = msgs[i]["sender"] == "initiator";
      // Taken by reference so that the nonce advances in ti and tr and carries over to the next
      // message.
      CipherState& send = from_init ? ti.send : tr.send;
      CipherState& recv = from_init ? tr.recv : ti.recv;
      Bytes payload = hx(msgs[i]["payload"]);
      auto ct = send.encrypt_with_ad({}, payload);
      ASSERT_TRUE(ct.has_value());
      EXPECT_EQ(hex::encode(*ct), msgs[i]["ciphertext"].get<std::string>());
      auto pt = recv.decrypt_with_ad({}, *ct);
      ASSERT_TRUE(pt.has_value());
      EXPECT_EQ(*pt, payload);
    }
  }
}

// Compares the two ways to encrypt under one key: the initiator's send cipher and the responder's
// recv cipher hold the same key, so the bytes must agree.
TEST(NoiseVectors, ExplicitNonceMatchesCountedCipher) {
  // The transport keeps its own counters; encrypting at nonce n must give the
  // bytes the counted state gives for its n-th message.
  json c = load_cases()[0];
  HandshakeState init = make(c, Role::Initiator);
  HandshakeState resp = make(c, Role::Responder);
  for (int i = 0; i < 3; ++i) {
    // The responder writes only the middle message, i = 1.
    HandshakeState& w = i == 1 ? resp : init;
    HandshakeState& r = i == 1 ? init : resp;
    ASSERT_TRUE(r.read_message(w.write_message({}).value()).has_value());
  }
  TransportCiphers a = init.into_transport().value();
  TransportCiphers b = resp.into_transport().value();
  Bytes msg = {1, 2, 3, 4, 5};
  for (uint64_t n = 0; n < 3; ++n) {
    Bytes counted = a.send.encrypt_with_ad({}, msg).value();
    Bytes at(msg.size() + kTagLen);
    // The explicit-nonce calls have no direction, so a recv cipher can encrypt here. They also
    // leave its own counter at 0.
    ASSERT_TRUE(b.recv.encrypt_at(n, {}, msg, at.data()).has_value());
    EXPECT_EQ(counted, at);
    Bytes back(msg.size());
    ASSERT_TRUE(b.recv.decrypt_at(n, {}, at, back.data()).has_value());
    EXPECT_EQ(back, msg);
    // The nonce enters the tag, so the right bytes at the wrong position must fail. This comes
    // after back is compared, because a failed decryption clears the output.
    EXPECT_FALSE(b.recv.decrypt_at(n + 1, {}, at, back.data()).has_value());
  }
}

class NoiseRefusals : public ::testing::Test {
 protected:
  // Fills the static secret with one repeated byte; different seeds give the two sides different
  // keys. Ephemerals stay random here, so these tests check outcomes and lengths, not exact bytes.
  Builder builder(uint8_t seed, std::string_view prologue) {
    ByteArray<32> s;
    s.fill(seed);
    auto b = Builder::parse(kProtocolName).value();
    b.local_private_key(Secret32(s)).prologue(as_bytes(prologue));
    return b;
  }
};

TEST_F(NoiseRefusals, UnknownPatternName) {
  // Near misses: the first differs only in the pattern, the second in cipher and hash. parse
  // compares the whole name, so a single different part is enough.
  for (std::string_view name : {"Noise_NN_25519_ChaChaPoly_BLAKE2s", "Noise_XX_25519_AESGCM_SHA256", ""}) {
    auto b = Builder::parse(name);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().text(), "unknown pattern");
  }
}

// The first message still passes, because nothing in it is authenticated yet. The second carries
// the encrypted static key, whose check covers the handshake hash, and that is where the differing
// prologues show.
TEST_F(NoiseRefusals, DifferentProloguesFailAtMessageTwo) {
  HandshakeState init = builder(1, "net-a").build_initiator().value();
  HandshakeState resp = builder(2, "net-b").build_responder().value();
  ASSERT_TRUE(resp.read_message(init.write_message({}).value()).has_value());
  auto m2 = resp.write_message({}).value();
  auto r = init.read_message(m2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NoiseError::Kind::Decrypt);
  // A spent handshake stays spent.
  EXPECT_EQ(init.read_message(m2).error().kind, NoiseError::Kind::Failed);
}

// Message 2 with an empty payload is 96 bytes: 0-31 the ephemeral key, 32-79 the static key with
// its tag, 80-95 the payload tag. Cutting to 32 leaves nothing for the static field, and cutting
// to 60 leaves 28 of its 48 bytes. A flip in the ephemeral key changes the ee secret, so the
// static field no longer decrypts.
TEST_F(NoiseRefusals, TamperedOrShortMessages) {
  struct Case {
    const char* name;
    std::size_t cut;  // bytes kept of message 2 (0 = all)
    int flip;         // byte index to flip (-1 none)
  };
  const Case cases[] = {
      {"empty", 1, -1},       {"ephemeral only", 32, -1}, {"static cut", 60, -1},
      {"tag flipped", 0, 95}, {"static flipped", 0, 40},  {"ephemeral flipped", 0, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh sides for each case, since a refused message spends the handshake.
    HandshakeState init = builder(1, "p").build_initiator().value();
    HandshakeState resp = builder(2, "p").build_responder().value();
    ASSERT_TRUE(resp.read_message(init.write_message({}).value()).has_value());
    Bytes m2 = resp.write_message({}).value();
    ASSERT_EQ(m2.size(), 96u);
    // Zero already means "keep all", so a cut of 1 stands for the empty message.
    if (c.cut) m2.resize(c.cut == 1 ? 0 : c.cut);
    if (c.flip >= 0) m2[c.flip] ^= 0x01;
    EXPECT_FALSE(init.read_message(m2).has_value());
  }
}

TEST_F(NoiseRefusals, SmallOrderKeyAndTurnOrder) {
  HandshakeState init = builder(1, "p").build_initiator().value();
  HandshakeState resp = builder(2, "p").build_responder().value();
  // Calls out of turn are refused before any state changes, which is why the same two objects can
  // carry on below.
  EXPECT_EQ(resp.write_message({}).error().kind, NoiseError::Kind::WrongTurn);
  EXPECT_EQ(init.read_message(Bytes(32)).error().kind, NoiseError::Kind::WrongTurn);
  ASSERT_TRUE(resp.read_message(init.write_message({}).value()).has_value());
  // An all-zero ephemeral key from the responder makes ee all zeros: refused.
  Bytes m2 = resp.write_message({}).value();
  // The first 32 bytes are the ephemeral key. The ee step runs before the static key is decrypted,
  // so the error is Dh and not Decrypt.
  std::fill(m2.begin(), m2.begin() + 32, 0);
  auto r = init.read_message(m2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, NoiseError::Kind::Dh);
  // The failed read did not advance the step, so no transport ciphers can be taken from this
  // handshake.
  EXPECT_EQ(init.into_transport().error().kind, NoiseError::Kind::NotFinished);
}

}  // namespace
}  // namespace tallwick::platform::noise
