// The handshake and the link over real loopback TCP pairs: frames both
// ways, another network, peers that speak something else, stop halfway or
// say nothing, and the texts and key forms the user sees.
#include "components/transport/transport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace tallwick::transport {
namespace {

using namespace std::chrono_literals;
namespace noise = platform::noise;

// The two networks differ only in their last byte, which is enough to make the two prologues
// differ.
const uint32_t kRegtest = wire::magic_from_bytes({'T', 'L', 'W', 'R'});
const uint32_t kTestnet = wire::magic_from_bytes({'T', 'L', 'W', 'T'});

struct TcpPair {
  std::shared_ptr<TcpSocket> client, server;
};

TcpPair tcp_pair() {
  auto l = TcpListener::bind_loopback();
  EXPECT_TRUE(l.has_value());
  // Connecting before accepting works on one thread, because the kernel completes the connection
  // into the listener's queue.
  auto c = TcpSocket::connect_loopback(l->port());
  EXPECT_TRUE(c.has_value());
  auto s = l->accept(5s);
  EXPECT_TRUE(s.has_value());
  return {*c, *s};
}

// Reader and writer share the one socket, which the test also keeps, so it can shut the connection
// down beneath the link.
Link link_of(const std::shared_ptr<TcpSocket>& s) {
  return {std::make_shared<TimedStream>(s), std::make_shared<SocketWriter>(s)};
}

StaticKey node_key() {
  ByteArray<32> k;
  k.fill(0x42);
  return StaticKey::from_secret(noise::Secret32(k));
}

HandshakeOptions short_deadline(std::chrono::milliseconds d = 10000ms) {
  HandshakeOptions o;
  o.deadline = d;
  return o;
}

TEST(Link, TwoEndpointsExchangeFrames) {
  TcpPair p = tcp_pair();
  Link cl = link_of(p.client), sl = link_of(p.server);
  StaticKey server_key = node_key();
  // The handshake needs both ends running at once, so the responder gets its own thread.
  auto server =
      std::async(std::launch::async, [&] { return accept(sl, server_key, kRegtest, short_deadline()); });
  StaticKey client_key = StaticKey::generate().value();
  auto c = initiate(cl, client_key, kRegtest, short_deadline());
  auto s = server.get();
  ASSERT_TRUE(c.has_value()) << c.error().text();
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(c->remote_static, server_key.public_key());
  EXPECT_EQ(s->remote_static, client_key.public_key());
  EXPECT_EQ(c->handshake_hash, s->handshake_hash);

  // The first message is read under the small first-message limit.
  ASSERT_TRUE(c->sender.send_frame(kRegtest, 1, Bytes(21, 1)).has_value());
  auto hello = s->receiver.read_frame(kRegtest, wire::kFirstMessageLimit);
  ASSERT_TRUE(hello.has_value()) << hello.error().text();
  EXPECT_EQ(hello->kind, 1);
  // From here on the handshake's deadline no longer counts; the socket time-outs below bound the
  // reads instead.
  cl.in->clear_deadline();
  sl.in->clear_deadline();
  p.client->set_read_timeout(5s);  // the test's own bound on every later wait
  p.server->set_read_timeout(5s);

  // Several frames each way, one much bigger than a record, with the other
  // side reading while this one writes.
  Bytes big(300'000);
  // The pattern repeats every 256 bytes: byte 19 is 247 and byte 20 is 260 - 256 = 4. Bytes that
  // moved by a few places show up in the comparison, which a constant fill would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 13);
  // 300,000 bytes may not fit in the socket buffers, so a send on this thread could block with no
  // one reading. For the same reason the result is fetched only after the reads.
  auto writer = std::async(std::launch::async, [&] {
    bool ok = true;
    for (int i = 0; i < 3; ++i)
      ok = ok && s->sender.send_frame(kRegtest, 8, Bytes(8, uint8_t(i))).has_value();
    ok = ok && s->sender.send_frame(kRegtest, 6, big).has_value();
    return ok;
  });
  for (int i = 0; i < 3; ++i) {
    auto f = c->receiver.read_frame(kRegtest, wire::kMessageLimit);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    EXPECT_EQ(f->payload, Bytes(8, uint8_t(i)));
  }
  auto f = c->receiver.read_frame(kRegtest, wire::kMessageLimit);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_EQ(f->kind, 6);
  EXPECT_EQ(f->payload, big);
  EXPECT_TRUE(writer.get());

  ASSERT_TRUE(c->sender.send_frame(kRegtest, 9, Bytes(8, 7)).has_value());
  auto back = s->receiver.read_frame(kRegtest, wire::kMessageLimit);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind, 9);

  // Closing the client reads as a clean end on the server.
  p.client->shutdown();
  uint8_t b[1];
  // The end shows as a count of zero, not as an error.
  EXPECT_EQ(s->receiver.read(b).value(), 0u);
}

// Message 1 gets through although the prologues differ, since nothing in it can be checked against
// them yet. Message 2 is the first that the initiator can verify, and it stops there. The
// responder is left waiting for message 3 and learns only that the connection ended.
TEST(Link, AnotherNetworkFailsAtMessageTwo) {
  TcpPair p = tcp_pair();
  Link cl = link_of(p.client), sl = link_of(p.server);
  StaticKey server_key = node_key();
  auto server =
      std::async(std::launch::async, [&] { return accept(sl, server_key, kTestnet, short_deadline()); });
  auto c = initiate(cl, StaticKey::generate().value(), kRegtest, short_deadline());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text(), "the encrypted handshake failed (another network, version or key)");
  // This has to come before server.get(): it ends the responder's wait with an end of file. With
  // the connection left open, the wait would last until the deadline and give TimedOut.
  p.client->shutdown();
  auto s = server.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind, TransportError::Kind::Io);
  EXPECT_EQ(s.error().io.kind, IoError::Kind::UnexpectedEof);
}

// A raw peer that writes the given bytes and then keeps the connection open
// until the test ends it.
struct RawPeerCase {
  const char* name;
  Bytes bytes;
  // True hangs up after the bytes, so an unfinished message ends in an end of file; false leaves
  // the responder waiting until its deadline.
  bool close_after;
  // The whole expected error text; deadline_for also searches it to choose how long the handshake
  // may take.
  std::string want;
};

// Cases that wait for the deadline get a short one; the others a long one,
// so that a slow machine cannot turn their refusal into a time-out.
std::chrono::milliseconds deadline_for(const std::string& want) {
  return want.find("deadline passed") != std::string::npos ? 400ms : 10000ms;
}

void run_against_responder(const RawPeerCase& c) {
  TcpPair p = tcp_pair();
  Link sl = link_of(p.server);
  StaticKey key = node_key();
  auto server = std::async(std::launch::async,
                           [&] { return accept(sl, key, kRegtest, short_deadline(deadline_for(c.want))); });
  ASSERT_TRUE(SocketWriter(p.client).write_all(c.bytes).has_value());
  if (c.close_after) p.client->shutdown();
  auto s = server.get();
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), c.want);
}

// A genuine message 1 as it goes over the wire: two length bytes, high byte first, then the
// message. Its 32 bytes are led by 0x00 0x20; the fixed zero is right for any message under 256
// bytes.
Bytes first_message(uint32_t magic) {
  auto b = noise_params(node_key().secret(), prologue(magic, kPrologueVersion)).value();
  auto hs = b.build_initiator().value();
  Bytes m = hs.write_message({}).value();
  const uint8_t len[2] = {0, static_cast<uint8_t>(m.size())};
  return concat({ByteView(len, 2), m});
}

TEST(HandshakeRefusals, ResponderAgainstStrangePeers) {
  Bytes too_long(2 + 129);
  // 0x81 is 129, and that many bytes do follow, so the refusal is for the length and not for
  // missing data.
  too_long[1] = 0x81;
  const uint8_t extra = 0x55;
  Bytes msg1_with_payload = concat({first_message(kRegtest), ByteView(&extra, 1)});
  // The length must grow with the added byte, from 32 to 33. Otherwise the responder would take
  // the first 32 bytes as a complete message 1 and leave the extra one outside it.
  msg1_with_payload[1] += 1;
  // The plain text is refused on its first two bytes: 'G' and 'E' read as the length 0x4745 =
  // 18245, so the responder doesn't wait for the rest. In the last case the length promises 32
  // bytes and only three come before the hang-up.
  const RawPeerCase cases[] = {
      {"length 0",
       {0x00, 0x00},
       false,
       "the encrypted handshake failed (not a Tallwick encrypted handshake)"},
      {"length 129", too_long, false, "the encrypted handshake failed (not a Tallwick encrypted handshake)"},
      {"plain text", Bytes{'G', 'E', 'T', ' ', '/'}, false,
       "the encrypted handshake failed (not a Tallwick encrypted handshake)"},
      {"message 1 too short",
       {0x00, 0x05, 1, 2, 3, 4, 5},
       false,
       "the encrypted handshake failed (another network, version or key)"},
      {"payload in message 1", msg1_with_payload, false,
       "the encrypted handshake failed (unexpected handshake payload)"},
      {"says nothing", {}, false, "connection: handshake deadline passed"},
      {"stops inside the length", {0x00}, false, "connection: handshake deadline passed"},
      {"stops after message 1", first_message(kRegtest), false, "connection: handshake deadline passed"},
      {"hangs up halfway", Bytes{0x00, 0x20, 1, 2, 3}, true, "connection: unexpected end of file"},
  };
  for (const RawPeerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A failed ASSERT returns from the helper alone, so the later cases still run.
    run_against_responder(c);
  }
}

TEST(HandshakeRefusals, InitiatorAgainstStrangeResponders) {
  struct Case {
    const char* name;
    Bytes reply;
    std::string want;
  };
  Bytes too_long(2 + 129);
  too_long[1] = 0x81;
  Bytes random96(2 + 96);
  random96[1] = 96;
  // Made-up content behind a plausible length, so the refusal comes from the handshake and not
  // from the length check. It is computed, so each run sends the same bytes: byte 7 is 7 * 37 + 11
  // = 270, which wraps to 14.
  for (int i = 0; i < 96; ++i) random96[2 + i] = static_cast<uint8_t>(i * 37 + 11);
  const Case cases[] = {
      {"length 129", too_long, "the encrypted handshake failed (not a Tallwick encrypted handshake)"},
      {"random message 2", random96, "the encrypted handshake failed (another network, version or key)"},
      {"silence", {}, "connection: handshake deadline passed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPair p = tcp_pair();
    Link cl = link_of(p.client);
    auto client = std::async(std::launch::async, [&] {
      return initiate(cl, StaticKey::generate().value(), kRegtest, short_deadline(deadline_for(c.want)));
    });
    // Take message 1, then answer with the case's bytes.
    Bytes m1(34);
    TimedStream in(p.server);
    in.start_deadline(3s);
    ASSERT_TRUE(read_exact(in, m1).has_value());
    // The length is big-endian, 0x00 0x20 for 32; with its own two bytes that makes the 34 read
    // above.
    EXPECT_EQ(m1[0], 0);
    EXPECT_EQ(m1[1], 32);
    // In the silence case this writes nothing, and p keeps the server's end open, so the client
    // meets its deadline and not an end of file.
    ASSERT_TRUE(SocketWriter(p.server).write_all(c.reply).has_value());
    auto r = client.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
  }
}

TEST(TransportTexts, PrologueKeysAndErrors) {
  // The prologue is 17 bytes of fixed text, the four magic bytes and the version in four bytes,
  // low byte first: 29 = 0x1d becomes 1d000000. That gives the 25 bytes checked next.
  EXPECT_EQ(hex::encode(prologue(kRegtest, 29)), hex::encode(as_bytes("TLWK/p2p/noise/v1TLWR")) + "1d000000");
  EXPECT_EQ(prologue(kTestnet, 29).size(), 25u);

  ByteArray<32> k;
  // The values wrap at the end: byte 31 is 31 * 8 + 10 = 258, which is stored as 0x02 and closes
  // the expected text.
  for (int i = 0; i < 32; ++i) k[i] = static_cast<uint8_t>(i * 8 + 0x0a);
  const std::string t = key_text(k);
  EXPECT_EQ(t, "0a121a22 2a323a42 4a525a62 6a727a82 8a929aa2 aab2bac2 cad2dae2 eaf2fa02");
  // 64 hex digits in eight groups with seven spaces between them: 64 + 7 = 71.
  EXPECT_EQ(t.size(), 71u);
  EXPECT_EQ(hex_group(Bytes{0xab, 0x01}), "ab01");

  struct Case {
    TransportError e;
    const char* text;
  };
  const Case cases[] = {
      {TransportError::from_io(IoError::of(IoError::Kind::TimedOut, "handshake deadline passed")),
       "connection: handshake deadline passed"},
      {TransportError::handshake("could not start"), "the encrypted handshake failed (could not start)"},
      {TransportError::randomness(), "the system's randomness failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.e.text(), c.text);
}

TEST(StaticKeys, PublishedX25519KeysAndFreshOnes) {
  // RFC 7748's Diffie-Hellman example keys.
  std::ifstream f(std::string(TW_TESTDATA) + "/x25519_rfc7748.json");
  auto doc = nlohmann::json::parse(f);
  for (const auto& c : doc["cases"]) {
    auto secret = hex::decode_array<32>(c["secret"].get<std::string>()).value();
    StaticKey key = StaticKey::from_secret(noise::Secret32(secret));
    EXPECT_EQ(hex::encode(key.public_key()), c["public"].get<std::string>());
  }
  StaticKey a = StaticKey::generate().value();
  StaticKey b = StaticKey::generate().value();
  EXPECT_NE(a.public_key(), b.public_key());
  // The public half follows from the secret alone, so the secret is all that is needed to rebuild
  // a key.
  EXPECT_EQ(StaticKey::from_secret(a.secret()).public_key(), a.public_key());
}

}  // namespace
}  // namespace tallwick::transport
