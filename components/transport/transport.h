// Setting up the encrypted link: the prologue, the XX handshake with its
// 2-byte length prefixes and step texts, and the key text shown to users.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "components/transport/encrypted_stream.h"
#include "components/transport/static_key.h"
#include "components/transport/timed_stream.h"
#include "components/transport/transport_error.h"
#include "platform/noise/handshake_state.h"

namespace tallwick::transport {

inline constexpr std::string_view kPatternName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";
inline constexpr std::string_view kPrologueLabel = "TLWK/p2p/noise/v1";
inline constexpr uint32_t kPrologueVersion = 29;
inline constexpr std::size_t kPrologueLen = 25;
inline constexpr std::size_t kMaxHandshakeMessage = 128;

// "TLWK/p2p/noise/v1", the 4 magic bytes as stored, the version (u32 LE).
ByteArray<kPrologueLen> prologue(uint32_t magic, uint32_t version);

// A handshake builder for the pattern with the local static secret and the
// prologue, or the text "unknown pattern".
Result<platform::noise::Builder, const char*> noise_params(const platform::noise::Secret32& local_secret,
                                                           ByteView prologue);

// Writes the handshake's next message (empty payload) with its length.
Result<void, TransportError> send_handshake_message(platform::noise::HandshakeState& hs, WriteAll& out);

// The two ends of a connection as the handshake uses them: reads bounded by
// the handshake deadline, whole-buffer writes.
struct Link {
  std::shared_ptr<TimedStream> in;
  std::shared_ptr<WriteAll> out;
};

struct HandshakeOptions {
  std::chrono::steady_clock::duration deadline = kFullNodeHandshakeDeadline;
  // Test seam: a fixed ephemeral key for reproducible handshakes.
  std::optional<platform::noise::Secret32> fixed_ephemeral_for_testing;
};

// The side that connected, and the side that accepted. Both start the
// handshake deadline on link.in; it keeps running into the first message
// exchange, and the owner clears it afterwards.
Result<EncryptedStream, TransportError> initiate(const Link& link, const StaticKey& key, uint32_t magic,
                                                 const HandshakeOptions& opts = {});
Result<EncryptedStream, TransportError> accept(const Link& link, const StaticKey& key, uint32_t magic,
                                               const HandshakeOptions& opts = {});

// Two lowercase hex digits a byte.
std::string hex_group(ByteView bytes);
// 8 groups of 4 bytes separated by single spaces (71 characters).
std::string key_text(const platform::noise::PublicKey& key);

}  // namespace tallwick::transport
