/*
 * Encrypts the safety state into a small JSON container on disk, reads it back, and makes and
 * checks a keyed tag over a generation number. A save runs from state to JSON text, through
 * seal_text, to a file replace; a load takes the same path backwards through open_text. Both
 * directions need a SafetyContext made from the same seed and network, because its keys and
 * associated text enter the seal and the tag. Reading the file does not consult the pin: the two
 * answers come back separately.
 */
#include "components/wallet-core/safety/file.h"

#include <sodium.h>

#include <fmt/format.h>

#include "components/common/fs.h"
#include "components/common/json.h"
#include "components/wallet-core/keys/crypto.h"
#include "components/wallet-core/keys/hd.h"

namespace tallwick::wallet_core::safety {

namespace {

namespace json = common::json;

// A bad container, a wrong version, a failed decryption and an unreadable state all give this one
// error, so a caller cannot tell them apart.
SafetyError damaged() { return SafetyError(SafetyError::Kind::FileDamaged); }

// The state's JSON is wiped once it has been sealed.
struct WipedText {
  std::string s;
  // A plain memset on a buffer about to be freed may be optimised away; sodium_memzero is not.
  ~WipedText() { sodium_memzero(s.data(), s.size()); }
};

}  // namespace

SafetyContext SafetyContext::make(const std::filesystem::path& wallet_folder, const Secret<64>& seed,
                                  common::Network network) {
  SafetyContext c;
  c.path = wallet_folder / "safety.json";
  // Different labels keep the encryption key and the pin key apart. A changed label gives another
  // key, and what was made under the old one stops opening.
  c.file_key = hd::purpose_key<32>(seed, "tallwick/wallet-safety/v1");
  c.pin_key = hd::purpose_key<32>(seed, "tallwick/wallet-safety-pin/v1");
  // Enters both the seal and the pin tag, so a file or pin from one network fails on another even
  // under the same seed. Raising kFileVersion changes this text too, and with it the expected tag
  // of stored pins.
  c.associated = fmt::format("tallwick-safety-v{}|{}", kFileVersion, common::network::name(network));
  return c;
}

SafetyResult<std::string> seal_text(const SafetyContext& ctx, std::string_view state_json) {
  ByteArray<crypto::kXNonce> nonce{};
  // The file key is the same for each save, so each seal needs its own nonce. Without randomness
  // the save fails rather than going on with the zeroed array.
  if (!crypto::random_bytes(nonce.data(), nonce.size())) return fail(SafetyError::storage("no randomness"));
  const Bytes sealed =
      crypto::xchacha_seal(ctx.file_key, nonce, as_bytes(state_json), as_bytes(ctx.associated));
  // Hex needs no escaping: the container is written as the JSON layer's
  // compact form would write it.
  std::string out =
      fmt::format(R"({{"version":{},"nonce":"{}","ciphertext":")", kFileVersion, hex::encode(nonce));
  // Two hex digits for each sealed byte plus the closing quote and brace: 100 sealed bytes add 202
  // characters.
  out.reserve(out.size() + 2 * sealed.size() + 2);
  out += hex::encode(sealed);
  out += "\"}";
  return out;
}

SafetyResult<std::string> write_file(const SafetyContext& ctx, const SafetyState& state) {
  WipedText plain{state.to_json()};
  std::string text = TW_TRY(seal_text(ctx, plain.s));
  // Measured on the sealed text, as that is what read_file limits, and before the write, so a
  // refused save leaves the previous file in place.
  if (text.size() > kSafetyFileLimit) return fail(SafetyError::storage("the safety settings are too large"));
  if (auto r = common::fs::write_replace(ctx.path, as_bytes(text), 0600); !r)
    return fail(SafetyError::storage(r.error().text()));
  return text;
}

SafetyResult<SafetyState> open_text(const SafetyContext& ctx, std::string_view file_text) {
  auto file = json::parse(file_text);
  if (!file) return fail(damaged());
  auto f = json::fields(*file, "SafetyFile", {"version", "nonce", "ciphertext"}, 3);
  // The JSON layer also reads a record from an array in member order, so the object form has to be
  // asked for separately.
  if (!f || file->type() != json::Value::Type::Object) return fail(damaged());
  auto version = json::as_u64(*(*f)[0]);
  auto nonce_hex = json::as_string(*(*f)[1]);
  auto sealed_hex = json::as_string(*(*f)[2]);
  if (!version || *version != kFileVersion || !nonce_hex || !sealed_hex) return fail(damaged());
  const auto nonce = hex::decode(*nonce_hex);
  const auto sealed = hex::decode(*sealed_hex);
  // The nonce comes from the file and can have any length, while the cipher needs exactly kXNonce
  // bytes.
  if (!nonce || !sealed || nonce->size() != crypto::kXNonce) return fail(damaged());
  const auto plain = crypto::xchacha_open(ctx.file_key, *nonce, *sealed, as_bytes(ctx.associated));
  if (!plain) return fail(damaged());
  auto state =
      SafetyState::from_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!state) return fail(damaged());
  return std::move(*state);
}

SafetyResult<std::optional<SafetyState>> read_file(const SafetyContext& ctx) {
  auto bytes = common::fs::read_all(ctx.path, kSafetyFileLimit);
  if (!bytes) {
    if (bytes.error().kind == common::fs::FsError::Kind::NotFound) return std::optional<SafetyState>();
    return fail(SafetyError::storage(bytes.error().text()));
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  return std::optional<SafetyState>(TW_TRY(open_text(ctx, text)));
}

Result<void, RemoveError> remove_file(const SafetyContext& ctx) {
  std::error_code ec;
  std::filesystem::remove(ctx.path, ec);
  // A file that was not there makes remove return false with ec clear, so it does not end up here.
  if (ec) return fail(RemoveError{RemoveError::Kind::Io, ec.message()});
  return {};
}

namespace {

// Reads exactly eight bytes at generation_le: pin_value passes its own array, and pin_matches
// checks the length first.
Hash32 pin_mac(const SafetyContext& ctx, const uint8_t* generation_le) {
  Bytes data(ctx.associated.begin(), ctx.associated.end());
  data.insert(data.end(), generation_le, generation_le + 8);
  return crypto::hmac_sha256(ctx.pin_key.view(), data);
}

}  // namespace

Pin pin_value(const SafetyContext& ctx, uint64_t generation) {
  Pin pin{};
  // Lowest byte first: generation 258 is stored as 2, 1 and six zeros. This must come before
  // pin_mac, which reads these bytes.
  for (int i = 0; i < 8; ++i) pin[i] = static_cast<uint8_t>(generation >> (8 * i));
  const Hash32 mac = pin_mac(ctx, pin.data());
  std::copy(mac.begin(), mac.end(), pin.begin() + 8);
  return pin;
}

std::optional<uint64_t> pin_matches(const SafetyContext& ctx, ByteView stored) {
  if (stored.size() != kPinSize) return std::nullopt;
  const Hash32 mac = pin_mac(ctx, stored.data());
  // Compared in constant time, so the timing does not tell how many leading tag bytes agree.
  if (sodium_memcmp(mac.data(), stored.data() + 8, mac.size()) != 0) return std::nullopt;
  uint64_t g = 0;
  // Widened before the shift, since shifting an int by 32 or more is undefined.
  for (int i = 0; i < 8; ++i) g |= uint64_t{stored[i]} << (8 * i);
  return g;
}

}  // namespace tallwick::wallet_core::safety
