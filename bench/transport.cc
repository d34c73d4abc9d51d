// Transport speed: handshakes per second and the encrypted stream's
// throughput with 64 KiB writes and 64 KiB frames over a loopback TCP pair;
// each side of the record layer alone in memory; OpenSSL's own
// ChaCha20-Poly1305 rate on records of the transport's largest size; and the
// stream beside bare TCP and the bare cipher in one run, against its goal of
// 80 % of their serial limit.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "components/transport/transport.h"

using namespace tallwick;
using namespace tallwick::transport;
using namespace std::chrono_literals;

namespace {

const uint32_t kMagic = wire::magic_from_bytes({'T', 'L', 'W', 'R'});

struct Pair {
  std::shared_ptr<TcpSocket> client, server;
};

Pair tcp_pair() {
  auto l = TcpListener::bind_loopback().value();
  auto c = TcpSocket::connect_loopback(l.port()).value();
  auto s = l.accept(5s).value();
  return {c, s};
}

Link link_of(const std::shared_ptr<TcpSocket>& s) {
  return {std::make_shared<TimedStream>(s), std::make_shared<SocketWriter>(s)};
}

StaticKey fixed_key() {
  ByteArray<32> k;
  k.fill(0x42);
  return StaticKey::from_secret(platform::noise::Secret32(k));
}

void BM_Handshake(benchmark::State& state) {
  Pair p = tcp_pair();
  Link cl = link_of(p.client), sl = link_of(p.server);
  StaticKey server_key = fixed_key();
  // The responder answers handshakes on the same connection one after the
  // other until the connection is shut.
  std::thread responder([&] {
    while (accept(sl, server_key, kMagic).has_value()) {
    }
  });
  for (auto _ : state) {
    StaticKey k = StaticKey::generate().value();  // a fresh key, as every outbound connection
    auto s = initiate(cl, k, kMagic);
    if (!s) state.SkipWithError("handshake failed");
    benchmark::DoNotOptimize(s);
  }
  p.client->shutdown();
  responder.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->UseRealTime();

constexpr std::size_t kChunk = 64 * 1024;
constexpr int kPerIteration = 256;  // 16 MiB per iteration

struct Established {
  Pair p;
  EncryptedStream client, server;
};

Established establish() {
  Pair p = tcp_pair();
  Link cl = link_of(p.client), sl = link_of(p.server);
  StaticKey k = fixed_key();
  std::optional<Result<EncryptedStream, TransportError>> s;
  std::thread t([&] { s.emplace(accept(sl, k, kMagic)); });
  auto c = initiate(cl, StaticKey::generate().value(), kMagic);
  t.join();
  cl.in->clear_deadline();
  sl.in->clear_deadline();
  return Established{p, std::move(c).value(), std::move(*s).value()};
}

// What the reading thread has taken, so that each iteration ends only when
// everything written has arrived.
class Progress {
 public:
  void add(uint64_t n) {
    std::lock_guard l(mu_);
    done_ += n;
    cv_.notify_one();
  }
  void wait_for(uint64_t n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t done_ = 0;
};

// Reads the stream in 64 KiB reads until it is shut, reporting per 1 MiB
// to keep the lock out of the way.
void drain_stream(EncryptedStream& s, Progress& progress) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t pending = 0;
  for (;;) {
    auto n = s.read(buf);
    if (!n || *n == 0) return;
    if ((pending += *n) >= (1u << 20)) {
      progress.add(pending);
      pending = 0;
    }
  }
}

// 64 KiB writes to the stream over loopback TCP, end to end.
void BM_LoopbackStream64KiB(benchmark::State& state) {
  Established e = establish();
  Progress progress;
  std::thread reader([&] { drain_stream(e.server, progress); });
  Bytes data(kChunk, 0x5a);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; ++i) {
      if (!e.client.write(data)) state.SkipWithError("write failed");
    }
    sent += kPerIteration * kChunk;
    progress.wait_for(sent);
  }
  e.p.client->shutdown();
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
}
BENCHMARK(BM_LoopbackStream64KiB)->UseRealTime();

// Whole 64 KiB frames (header, checksum on both sides) over loopback TCP.
void BM_LoopbackFrames64KiB(benchmark::State& state) {
  Established e = establish();
  Progress progress;
  std::thread reader([&] {
    for (;;) {
      auto f = e.server.receiver.read_frame(kMagic, wire::kMessageLimit);
      if (!f) return;
      progress.add(1);
    }
  });
  Bytes payload(kChunk, 0x33);
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < kPerIteration; ++i) {
      if (!e.client.sender.send_frame(kMagic, 6, payload)) state.SkipWithError("send failed");
    }
    sent += kPerIteration;
    progress.wait_for(sent);
  }
  e.p.client->shutdown();
  reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(sent * kChunk));
}
BENCHMARK(BM_LoopbackFrames64KiB)->UseRealTime();

platform::noise::Secret32 record_key() {
  ByteArray<32> k;
  k.fill(7);
  return platform::noise::Secret32(k);
}

class Discard : public WriteAll {
 public:
  IoResult<void> write_all(ByteView d) override {
    benchmark::DoNotOptimize(d.data());
    return {};
  }
};

class Collect : public WriteAll {
 public:
  IoResult<void> write_all(ByteView d) override {
    bytes.insert(bytes.end(), d.begin(), d.end());
    return {};
  }
  Bytes bytes;
};

class Replay : public ReadStream {
 public:
  explicit Replay(const Bytes& b) : b_(b) {}
  IoResult<std::size_t> read(std::span<uint8_t> buf) override {
    std::size_t n = std::min(buf.size(), b_.size() - pos_);
    std::memcpy(buf.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  const Bytes& b_;
  std::size_t pos_ = 0;
};

// The sending side alone, in memory: 64 KiB writes split, encrypted and
// handed to a writer that drops them.
void BM_RecordWrite64KiB(benchmark::State& state) {
  EncryptedSender s(platform::noise::CipherState(record_key()), std::make_shared<Discard>());
  Bytes data(kChunk, 0x5a);
  for (auto _ : state) {
    if (!s.write(data)) state.SkipWithError("write failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_RecordWrite64KiB);

// The receiving side alone, in memory: 16 MiB of records read back in
// 64 KiB reads.
void BM_RecordRead64KiB(benchmark::State& state) {
  auto out = std::make_shared<Collect>();
  EncryptedSender s(platform::noise::CipherState(record_key()), out);
  Bytes data(kChunk, 0x5a);
  for (int i = 0; i < kPerIteration; ++i) s.write(data).value();
  std::vector<uint8_t> buf(kChunk);
  for (auto _ : state) {
    EncryptedReceiver r(platform::noise::CipherState(record_key()), std::make_shared<Replay>(out->bytes));
    for (;;) {
      auto n = r.read(buf);
      if (!n) state.SkipWithError("read failed");
      if (!n || *n == 0) break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPerIteration * kChunk));
}
BENCHMARK(BM_RecordRead64KiB);

// OpenSSL's ChaCha20-Poly1305 on one context, sealing records of 65,519
// bytes with a fresh nonce each.
class Sealer {
 public:
  Sealer() : ctx_(EVP_CIPHER_CTX_new()), in_(kMaxRecordPlaintext, 0x5a), out_(kMaxRecordPlaintext + 16) {
    const uint8_t key[32] = {1};
    EVP_EncryptInit_ex(ctx_, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  }
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer() { EVP_CIPHER_CTX_free(ctx_); }

  // Seals one record; its plaintext size.
  std::size_t seal() {
    uint8_t iv[12] = {};
    for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<uint8_t>(n_ >> (8 * i));
    ++n_;
    int len = 0;
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(ctx_, out_.data(), &len, in_.data(), static_cast<int>(in_.size()));
    EVP_EncryptFinal_ex(ctx_, out_.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, 16, out_.data() + in_.size());
    benchmark::DoNotOptimize(out_.data());
    return in_.size();
  }

 private:
  EVP_CIPHER_CTX* ctx_;
  Bytes in_, out_;
  uint64_t n_ = 0;
};

// The cipher alone: the ceiling for one direction.
void BM_OpenSslChaChaPoly(benchmark::State& state) {
  Sealer sealer;
  uint64_t bytes = 0;
  for (auto _ : state) bytes += sealer.seal();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_OpenSslChaChaPoly);

// Reads a plain loopback connection with bare recv until it is shut. Its
// reads end anywhere, so each is reported.
void drain_raw(int fd, Progress& progress) {
  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    progress.add(static_cast<uint64_t>(n));
  }
}

bool send_raw(int fd, ByteView data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// The stream's goal, checked in one run: at least 80 % of the serial limit
// of its cipher and TCP. Each iteration moves 16 MiB in 64 KiB writes
// through the stream, then through bare send and recv on a plain loopback
// pair, then seals as many bytes with OpenSSL alone; the limit is the rate
// of the two bare legs one after the other, 1 / (1 / tcp + 1 / cipher).
// Time and bytes are the stream's.
void BM_LoopbackStreamOverSerialLimit64KiB(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Established e = establish();
  Pair raw = tcp_pair();
  Progress stream_in, raw_in;
  std::thread stream_reader([&] { drain_stream(e.server, stream_in); });
  std::thread raw_reader([&] { drain_raw(raw.server->fd(), raw_in); });
  Sealer sealer;
  const Bytes data(kChunk, 0x5a);
  constexpr uint64_t kBytes = kPerIteration * kChunk;
  uint64_t sent = 0;
  double stream_s = 0, tcp_s = 0, cipher_s = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < kPerIteration; ++i)
      if (!e.client.write(data)) state.SkipWithError("write failed");
    sent += kBytes;
    stream_in.wait_for(sent);
    const auto t1 = Clock::now();
    for (int i = 0; i < kPerIteration; ++i)
      if (!send_raw(raw.client->fd(), data)) state.SkipWithError("send failed");
    raw_in.wait_for(sent);
    const auto t2 = Clock::now();
    for (uint64_t sealed = 0; sealed < kBytes;) sealed += sealer.seal();
    const auto t3 = Clock::now();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    stream_s += s;
    tcp_s += std::chrono::duration<double>(t2 - t1).count();
    cipher_s += std::chrono::duration<double>(t3 - t2).count();
    state.SetIterationTime(s);
  }
  e.p.client->shutdown();
  raw.client->shutdown();
  stream_reader.join();
  raw_reader.join();
  state.SetBytesProcessed(static_cast<int64_t>(sent));
  auto mbps = [&](double seconds) { return seconds > 0 ? static_cast<double>(sent) / seconds / 1e6 : 0; };
  state.counters["stream_MBps"] = mbps(stream_s);
  state.counters["tcp_MBps"] = mbps(tcp_s);
  state.counters["cipher_MBps"] = mbps(cipher_s);
  state.counters["limit_MBps"] = mbps(tcp_s + cipher_s);
  state.counters["of_limit"] = stream_s > 0 ? (tcp_s + cipher_s) / stream_s : 0;
}
BENCHMARK(BM_LoopbackStreamOverSerialLimit64KiB)->UseManualTime()->Unit(benchmark::kMillisecond);

// OpenSSL's decryption with the tag check, on the same records.
void BM_OpenSslChaChaPolyOpen(benchmark::State& state) {
  uint8_t key[32] = {1}, iv[12] = {};
  Bytes pt(kMaxRecordPlaintext, 0x5a), ct(kMaxRecordPlaintext + 16), out(kMaxRecordPlaintext);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, iv);
  EVP_EncryptUpdate(ctx, ct.data(), &len, pt.data(), static_cast<int>(pt.size()));
  EVP_EncryptFinal_ex(ctx, ct.data() + len, &len);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, ct.data() + pt.size());
  EVP_CIPHER_CTX_free(ctx);
  ctx = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(ctx, out.data(), &len, ct.data(), static_cast<int>(pt.size()));
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, ct.data() + pt.size());
    if (EVP_DecryptFinal_ex(ctx, out.data() + len, &len) != 1) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pt.size()));
}
BENCHMARK(BM_OpenSslChaChaPolyOpen);

}  // namespace
