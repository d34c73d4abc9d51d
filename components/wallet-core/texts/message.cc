/*
 * Signs short texts with a single key and verifies such signatures for any plain key set. Signing
 * first screens the text with check_text, then hashes the network magic, the lock, the text length
 * and the text into one tagged digest. The result is hex of a version byte followed by a plain
 * witness body holding the keys and signatures. Verification parses that body, recomputes the lock
 * from its keys and compares it with the expected lock before it checks each signature against the
 * same digest.
 */
#include "components/wallet-core/texts/message.h"

#include <secp256k1.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "components/common/codec.h"
#include "components/common/hash.h"
#include "components/consensus/model/ecdsa.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/model/tx_spend.h"
#include "components/wallet-core/texts/unicode.h"

namespace tallwick::wallet_core::message {

using consensus::KeySet;
using consensus::KeySignature;
using consensus::Witness;

std::string TextError::text() const {
  switch (kind) {
    case Kind::Empty:
      return "write a message to sign";
    case Kind::TooLong:
      return "a message can be at most 1,000 characters";
    case Kind::Transaction:
      return "this looks like a transaction. This tool only signs words you wrote yourself, never "
             "transactions";
    case Kind::TypedData:
      return "this looks like an approval request (EIP-712). This tool only signs words you wrote yourself";
    case Kind::BadKey:
      return "the key of this address cannot sign";
  }
  return {};
}

namespace {

constexpr uint8_t kSignatureVersion = 1;

bool within_limits(std::string_view text) {
  // The byte limit is tested before decoding, so decode never sees more than 4000 bytes. 1000
  // characters of four bytes each fit both limits exactly.
  return !text.empty() && text.size() <= kMaxBytes && unicode::decode(text).size() <= kMaxChars;
}

// Looks for a whole transaction written as hex, however it was wrapped: whitespace goes first,
// anywhere in the text, then one optional 0x. Text that only begins with a transaction doesn't
// count, because the reader must be empty after decoding.
bool is_transaction_hex(std::string_view text) {
  std::u32string rest;
  for (char32_t c : unicode::decode(text))
    if (!unicode::is_space(c)) rest.push_back(c);
  if (rest.size() >= 2 && rest[0] == U'0' && (rest[1] == U'x' || rest[1] == U'X')) rest.erase(0, 2);
  if (rest.size() % 2 != 0) return false;
  const auto bytes = hex::decode(unicode::encode(rest));
  if (!bytes) return false;
  common::codec::Reader r(*bytes);
  return consensus::Transaction::decode(r).has_value() && r.empty();
}

bool is_typed_data(std::string_view text) {
  const std::string trimmed = unicode::trim(text);
  // The last argument turns exceptions off, so ordinary prose gives a discarded value instead of
  // throwing.
  const auto j = nlohmann::json::parse(trimmed, nullptr, false);
  return !j.is_discarded() && looks_like_typed_data(j, 0);
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\n\f\r";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

const secp256k1_context* signing_context() {
  // Created once on first use and kept for the life of the process; callers share it and must not
  // destroy it.
  static secp256k1_context* const ctx =
      secp256k1_context_create(SECP256K1_CONTEXT_SIGN | SECP256K1_CONTEXT_VERIFY);
  return ctx;
}

// Requires exactly threshold signatures with strictly rising key indexes, so no key can count
// twice. For 2-of-3, indexes 0,2 pass while 2,0 and 1,1 fail. The range check also lets verify
// index the key list directly.
bool signatures_in_order(const Witness::Plain& p) {
  if (p.signatures.size() != p.threshold) return false;
  for (std::size_t i = 0; i < p.signatures.size(); ++i) {
    if (p.signatures[i].key_index >= p.keys.size()) return false;
    if (i > 0 && p.signatures[i - 1].key_index >= p.signatures[i].key_index) return false;
  }
  return true;
}

}  // namespace

std::optional<TextError> check_text(std::string_view text) {
  using K = TextError::Kind;
  if (text.empty()) return TextError{K::Empty};
  // The limits come before the two content checks, which keeps the input to their decoding and
  // parsing small.
  if (!within_limits(text)) return TextError{K::TooLong};
  if (is_transaction_hex(text)) return TextError{K::Transaction};
  if (is_typed_data(text)) return TextError{K::TypedData};
  return std::nullopt;
}

bool looks_like_typed_data(const nlohmann::json& value, unsigned depth) {
  // Each array, object and JSON-in-a-string layer adds one to the depth, which also bounds the
  // recursion. Starting from 0, an object inside eight arrays is examined at depth 8; inside nine
  // it is cut off.
  if (depth >= kMaxTypedDataDepth) return false;
  if (value.is_object()) {
    if (value.contains("types") && value.contains("primaryType")) return true;
    return std::any_of(value.begin(), value.end(),
                       [&](const nlohmann::json& v) { return looks_like_typed_data(v, depth + 1); });
  }
  if (value.is_array())
    return std::any_of(value.begin(), value.end(),
                       [&](const nlohmann::json& v) { return looks_like_typed_data(v, depth + 1); });
  if (value.is_string()) {
    // Typed data may be hidden as JSON text inside a string, so each string is parsed as well; one
    // that isn't JSON is simply no match.
    const auto inner = nlohmann::json::parse(value.get_ref<const std::string&>(), nullptr, false);
    return !inner.is_discarded() && looks_like_typed_data(inner, depth + 1);
  }
  return false;
}

// The magic and lock are part of the hash, so a signature for one network or lock does not verify
// for another. The length is stored as 32 bits and not checked here; sign and verify both limit
// the text before calling.
Hash32 digest(const ByteArray<4>& magic, const Hash32& lock, std::string_view text) {
  Bytes data(magic.begin(), magic.end());
  data.insert(data.end(), lock.begin(), lock.end());
  common::codec::write_u32(data, static_cast<uint32_t>(text.size()));
  data.insert(data.end(), text.begin(), text.end());
  return common::hash::tagged_hash(kTag, data);
}

Result<std::string, TextError> sign(const ByteArray<32>& private_key, const ByteArray<4>& magic,
                                    std::string_view text) {
  if (auto refusal = check_text(text)) return Unexpected<TextError>(*refusal);
  const auto* ctx = signing_context();
  secp256k1_pubkey pub;
  // Fails for a private key of zero or one not below the curve order.
  if (!secp256k1_ec_pubkey_create(ctx, &pub, private_key.data()))
    return Unexpected<TextError>(TextError{TextError::Kind::BadKey});
  Key33 key{};
  std::size_t len = key.size();
  secp256k1_ec_pubkey_serialize(ctx, key.data(), &len, &pub, SECP256K1_EC_COMPRESSED);
  // The lock is that of a 1-of-1 set built from this key, and verify must be given the same lock.
  const KeySet set{1, {key}};
  const Hash32 h = digest(magic, consensus::tx::lock_id_v0(set), text);
  secp256k1_ecdsa_signature sig;
  // With no nonce function given, the library derives the nonce from key and digest, so signing
  // the same text twice gives the same signature.
  if (!secp256k1_ecdsa_sign(ctx, &sig, h.data(), private_key.data(), nullptr, nullptr))
    return Unexpected<TextError>(TextError{TextError::Kind::BadKey});
  KeySignature ks;
  secp256k1_ecdsa_signature_serialize_compact(ctx, ks.signature.data(), &sig);
  Bytes out{kSignatureVersion};
  Witness::encode_plain(out, 1, set.keys, {ks});
  return hex::encode(out);
}

bool verify(const ByteArray<4>& magic, const Hash32& lock, std::string_view text,
            std::string_view signature) {
  // Only the size limits apply here, not the content checks that sign makes through check_text.
  if (!within_limits(text)) return false;
  signature = trim_ascii(signature);
  // Measured after trimming and before decoding, so the hex decoder gets at most 8192 characters,
  // or 4096 bytes.
  if (signature.size() > kMaxSignatureText) return false;
  const auto bytes = hex::decode(signature);
  if (!bytes || bytes->empty() || (*bytes)[0] != kSignatureVersion) return false;
  common::codec::Reader r(ByteView(*bytes).subspan(1));
  const auto body = Witness::decode_plain(r);
  // Bytes left over after the body make the signature invalid, so nothing can be appended to it.
  if (!body || !r.empty()) return false;
  const KeySet set{body->threshold, body->keys};
  if (!consensus::tx::check_multisig(set) || !signatures_in_order(*body)) return false;
  // Ties the keys carried in the signature to the expected lock; without this, anyone's own key
  // set would pass.
  if (consensus::tx::lock_id_v0(set) != lock) return false;
  const Hash32 h = digest(magic, lock, text);
  return std::all_of(body->signatures.begin(), body->signatures.end(), [&](const KeySignature& s) {
    const auto key = consensus::ecdsa::parse_key(body->keys[s.key_index]);
    return key && consensus::ecdsa::verify(*key, s.signature, h);
  });
}

// Builds the fixed text for linking payout addresses to a pool. As the signed digest covers every
// byte, changing a label, a line break or the word "none" for an absent address makes earlier
// signatures fail against the rebuilt text.
std::string pool_link_text(std::string_view network, std::string_view pool, std::string_view address,
                           std::optional<std::string_view> bitcoin, std::optional<std::string_view> litecoin,
                           uint64_t time) {
  std::string out = "Tallwick pool payout addresses\nNetwork: ";
  out += network;
  out += "\nPool: ";
  out += pool;
  out += "\nTallwick address: ";
  out += address;
  out += "\n\nBitcoin: ";
  out += bitcoin.value_or("none");
  out += "\nLitecoin: ";
  out += litecoin.value_or("none");
  out += "\nTime: " + std::to_string(time);
  return out;
}

}  // namespace tallwick::wallet_core::message
