/*
 * Keeps the wallet's entropy in a JSON file encrypted under a password. Sealing stretches the
 * password with Argon2id, encrypts with XChaCha20-Poly1305 and stores the salt, nonce and settings
 * beside the ciphertext. Opening parses the file, checks its header, derives the key again from
 * the stored settings and decrypts. Version, network and settings are bound in as associated data,
 * so both directions must build the same text. Creating a file, changing its password and
 * upgrading it all go through seal, and the last two must open the old file first.
 */
#include "components/wallet-core/keys/keystore.h"

#include <argon2.h>
#include <fmt/format.h>

#include <optional>

#include "components/common/fs.h"
#include "components/common/json.h"
#include "components/common/utf8.h"
#include "components/wallet-core/keys/crypto.h"

namespace tallwick::wallet_core {

namespace {

namespace json = common::json;

// A password file is about a kilobyte; anything far larger is not one.
constexpr std::size_t kMaxFileBytes = 1024 * 1024;
using Kind = KeystoreError::Kind;

// The fields are filled by position: kind, the file's network, the running network, version,
// detail.
KeystoreError err(Kind k) { return KeystoreError{k, "", "", 0, ""}; }
KeystoreError malformed(std::string d) { return KeystoreError{Kind::Malformed, "", "", 0, std::move(d)}; }
KeystoreError io(const common::fs::FsError& e) { return KeystoreError{Kind::Io, "", "", 0, e.text()}; }

// Accepts 16, 20, 24, 28 or 32 bytes. The same rule is applied before sealing and after
// decrypting.
bool entropy_length_ok(std::size_t n) { return n >= 16 && n <= 32 && n % 4 == 0; }

// Counts Unicode scalars, so a two-byte letter such as "é" is one character. Text that is not
// valid UTF-8 is counted in bytes.
std::size_t char_count(std::string_view s) {
  auto n = common::utf8::count_scalars(as_bytes(s));
  return n ? *n : s.size();
}

// Fields are picked by index, so the order of the names in the list must match the order in which
// f is read.
Result<KdfParams, json::JsonError> read_params(const json::Value& v) {
  auto f = TW_TRY(json::fields(v, "KdfParams", {"memory_kib", "iterations", "parallelism"}, 3));
  KdfParams p;
  p.memory_kib = TW_TRY(json::as_u32(*f[0]));
  p.iterations = TW_TRY(json::as_u32(*f[1]));
  p.parallelism = TW_TRY(json::as_u32(*f[2]));
  return p;
}

// Only the shape and the value types are settled here. Algorithm names, network, hex and lengths
// are left to open_parsed, and the ranges of the settings to derive_key.
Result<KeystoreFile, json::JsonError> read_file_json(std::string_view text) {
  json::Value v = TW_TRY(json::parse(text));
  auto f = TW_TRY(
      json::fields(v, "KeystoreFile",
                   {"version", "network", "kdf", "kdf_params", "salt", "cipher", "nonce", "ciphertext"}, 8));
  KeystoreFile k;
  k.version = TW_TRY(json::as_u32(*f[0]));
  k.network = TW_TRY(json::as_string(*f[1]));
  k.kdf = TW_TRY(json::as_string(*f[2]));
  k.params = TW_TRY(read_params(*f[3]));
  k.salt = TW_TRY(json::as_string(*f[4]));
  k.cipher = TW_TRY(json::as_string(*f[5]));
  k.nonce = TW_TRY(json::as_string(*f[6]));
  k.ciphertext = TW_TRY(json::as_string(*f[7]));
  return k;
}

Result<KeystoreFile, KeystoreError> load(const std::filesystem::path& path) {
  auto bytes = common::fs::read_all(path, kMaxFileBytes);
  if (!bytes) return fail(io(bytes.error()));
  return keystore::parse_file(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Checks 3 to 11 of opening, on a file already parsed.
Result<OpenedKeystore, KeystoreError> open_parsed(const KeystoreFile& k, std::string_view password,
                                                  common::Network network) {
  // The version comes first, so a file in a newer format is reported as unsupported rather than as
  // damaged or locked by another password.
  if (k.version < 1 || k.version > 3) {
    KeystoreError e = err(Kind::UnsupportedVersion);
    e.version = k.version;
    return fail(e);
  }
  if (k.kdf != "argon2id" || k.cipher != "xchacha20poly1305") return fail(malformed("unknown algorithm"));
  std::string_view run = common::network::name(network);
  // Compared before the slow key stretching. The network is also part of the associated data, but
  // a mismatch found there could only be reported as a wrong password.
  if (k.network != run) return fail(KeystoreError{Kind::WrongNetwork, k.network, std::string(run), 0, ""});
  auto salt = hex::decode(k.salt);
  // Each decode runs only if the one before it worked, so testing sealed alone covers all three.
  auto nonce = salt ? hex::decode(k.nonce) : std::nullopt;
  auto sealed = nonce ? hex::decode(k.ciphertext) : std::nullopt;
  if (!sealed) return fail(malformed("bad hex"));
  // Argon2 takes no salt shorter than 8 bytes. Files written by seal carry 16.
  if (nonce->size() != crypto::kXNonce || salt->size() < 8)
    return fail(malformed("bad salt or nonce length"));
  Secret<32> key = TW_TRY(keystore::derive_key(password, *salt, k.params));
  auto network_of_file = common::network::from_name(k.network);
  auto plain = crypto::xchacha_open(
      key, *nonce, *sealed, as_bytes(keystore::associated_data(k.version, *network_of_file, k.params)));
  // A failed tag check can't tell a wrong password from altered bytes, so both get one error.
  // Entropy of an unexpected length is reported the same way.
  if (!plain || !entropy_length_ok(plain->size())) return fail(err(Kind::WrongPassword));
  OpenedKeystore out;
  out.entropy = std::move(*plain);
  out.version = k.version;
  // Version 1 sets neither flag, version 2 only the safety file, and version 3 both.
  out.expects_safety_file = k.version >= 2;
  out.history_encrypted = k.version >= 3;
  return out;
}

}  // namespace

std::string KeystoreError::text() const {
  switch (kind) {
    case Kind::PasswordTooShort:
      return fmt::format("the password must be at least {} characters", kMinPasswordChars);
    case Kind::WrongPassword:
      return "wrong password, or the wallet file is damaged";
    case Kind::AlreadyExists:
      return "a wallet already exists here; refusing to overwrite it";
    case Kind::WrongNetwork:
      return fmt::format("wallet file is for {}, but this is {}", file_network, run_network);
    case Kind::UnsupportedVersion:
      return fmt::format("wallet file format {} is not supported by this version", version);
    case Kind::Malformed:
      return fmt::format("wallet file is malformed: {}", detail);
    case Kind::RandomFailed:
      return "the operating system's random number generator failed";
    case Kind::Io:
      return fmt::format("could not read or write the wallet file: {}", detail);
  }
  return "wallet file error";
}

namespace keystore {

namespace {

// The kind of damage, quoting nothing of the file: its bytes may be anything
// (not even UTF-8), and the text goes into a JSON reply and onto the screen.
std::string damage(const json::JsonError& e) {
  switch (e.kind) {
    case json::JsonError::Kind::Syntax:
      return "it is not valid JSON";
    case json::JsonError::Kind::DuplicateField:
      return "a field appears twice";
    case json::JsonError::Kind::MissingField:
      return e.text();  // names a field of ours, not the file's
    case json::JsonError::Kind::InvalidType:
      return fmt::format("a value has the wrong type (expected {})", e.expected);
    case json::JsonError::Kind::InvalidValue:
      return fmt::format("a value is out of range (expected {})", e.expected);
    case json::JsonError::Kind::InvalidLength:
      return "a list has the wrong length";
    case json::JsonError::Kind::TooDeep:
      return "it is nested too deeply";
  }
  return "it can't be read";
}

}  // namespace

Result<KeystoreFile, KeystoreError> parse_file(std::string_view text) {
  auto k = read_file_json(text);
  if (!k) return fail(malformed(damage(k.error())));
  return std::move(*k);
}

Result<OpenedKeystore, KeystoreError> open_file(const KeystoreFile& file, std::string_view password,
                                                common::Network network) {
  return open_parsed(file, password, network);
}

Result<Secret<32>, KeystoreError> derive_key(std::string_view password, ByteView salt, const KdfParams& s) {
  // Bounded before Argon2 takes any memory: the settings come from the file.
  if (s.memory_kib < 8 || s.memory_kib > 4194304 || s.iterations < 1 || s.iterations > 64 ||
      s.parallelism < 1 || s.parallelism > 16)
    return fail(malformed("key-stretching settings out of range"));
  // Argon2 needs at least 8 KiB for each lane, so parallelism 4 needs 32 KiB. The range check
  // above keeps the product at 128 or less, so it can't overflow.
  if (s.memory_kib < 8 * s.parallelism) return fail(malformed("memory cost is too small"));
  Secret<32> key;
  int rc = argon2id_hash_raw(s.iterations, s.memory_kib, s.parallelism, password.data(), password.size(),
                             salt.data(), salt.size(), key.data(), 32);
  if (rc != ARGON2_OK) {
    // The first letter is lowered because the message follows "wallet file is malformed: " in the
    // final text.
    std::string m = argon2_error_message(rc);
    if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
    return fail(malformed(m));
  }
  return key;
}

// Version 3 on mainnet with 65536 KiB, 3 iterations and parallelism 4 gives
// "tallwick-keystore-v3|mainnet|65536|3|4". Any change to this format makes existing files fail to
// open, with the wrong-password error.
std::string associated_data(uint32_t version, common::Network network, const KdfParams& s) {
  return fmt::format("tallwick-keystore-v{}|{}|{}|{}|{}", version, common::network::name(network),
                     s.memory_kib, s.iterations, s.parallelism);
}

Result<Bytes, KeystoreError> seal(ByteView entropy, std::string_view password, common::Network network,
                                  const KdfParams& settings, uint32_t version) {
  if (char_count(password) < kMinPasswordChars) return fail(err(Kind::PasswordTooShort));
  if (!entropy_length_ok(entropy.size())) return fail(malformed("encryption failed"));
  // Salt and nonce are drawn anew on each call, so sealing the same entropy under the same
  // password again uses another key and nonce.
  ByteArray<16> salt;
  ByteArray<crypto::kXNonce> nonce;
  if (!crypto::random_bytes(salt.data(), salt.size()) || !crypto::random_bytes(nonce.data(), nonce.size()))
    return fail(err(Kind::RandomFailed));
  Secret<32> key = TW_TRY(derive_key(password, salt, settings));
  Bytes sealed =
      crypto::xchacha_seal(key, nonce, entropy, as_bytes(associated_data(version, network, settings)));

  json::Value params = json::Value::object();
  params.add("memory_kib", json::Value::u64(settings.memory_kib))
      .add("iterations", json::Value::u64(settings.iterations))
      .add("parallelism", json::Value::u64(settings.parallelism));
  json::Value v = json::Value::object();
  // These names must match the list in read_file_json, and the two algorithm names must match the
  // ones open_parsed accepts.
  v.add("version", json::Value::u64(version))
      .add("network", json::Value::string(std::string(common::network::name(network))))
      .add("kdf", json::Value::string("argon2id"))
      .add("kdf_params", std::move(params))
      .add("salt", json::Value::string(hex::encode(salt)))
      .add("cipher", json::Value::string("xchacha20poly1305"))
      .add("nonce", json::Value::string(hex::encode(nonce)))
      .add("ciphertext", json::Value::string(hex::encode(sealed)));
  std::string text = json::dump_pretty(v);
  return Bytes(text.begin(), text.end());
}

Result<OpenedKeystore, KeystoreError> open(const std::filesystem::path& path, std::string_view password,
                                           common::Network network) {
  KeystoreFile k = TW_TRY(load(path));
  return open_parsed(k, password, network);
}

Result<void, KeystoreError> create(const std::filesystem::path& path, ByteView entropy,
                                   std::string_view password, common::Network network,
                                   const KdfParams& settings, uint32_t version) {
  // Sealing comes before the path is looked at, so a password that is too short is reported even
  // where a wallet already exists.
  Bytes bytes = TW_TRY(seal(entropy, password, network, settings, version));
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link also counts as an
  // existing wallet.
  if (std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
    return fail(err(Kind::AlreadyExists));
  // Never check-then-rename: the final step refuses to replace whatever
  // appeared meanwhile.
  auto r = common::fs::create_new(path, bytes);
  if (!r) {
    if (r.error().kind == common::fs::FsError::Kind::Exists) return fail(err(Kind::AlreadyExists));
    return fail(io(r.error()));
  }
  return {};
}

// Writes the bytes as given, without checking that they form a wallet file; the callers here pass
// the output of seal.
Result<void, KeystoreError> replace_file(const std::filesystem::path& path, ByteView bytes) {
  auto r = common::fs::write_replace(path, bytes);
  if (!r) return fail(io(r.error()));
  return {};
}

Result<void, KeystoreError> change_password(const std::filesystem::path& path, std::string_view current,
                                            std::string_view new_password, common::Network network,
                                            const KdfParams& new_settings) {
  // seal checks this too, but testing it here avoids a slow key derivation for a password that
  // would be refused.
  if (char_count(new_password) < kMinPasswordChars) return fail(err(Kind::PasswordTooShort));
  KeystoreFile k = TW_TRY(load(path));
  OpenedKeystore opened = TW_TRY(open_parsed(k, current, network));
  // The file keeps its version, so changing the password never upgrades the format; only the
  // stretching settings may change.
  Bytes bytes = TW_TRY(seal(opened.entropy.view(), new_password, network, new_settings, k.version));
  return replace_file(path, bytes);
}

Result<bool, KeystoreError> upgrade_if_old(const std::filesystem::path& path, std::string_view password,
                                           common::Network network) {
  KeystoreFile k = TW_TRY(load(path));
  // A current file returns before the password is tried, so false says nothing about whether the
  // password is right. An unknown version such as 4 goes on to open_parsed and fails there.
  if (k.version == 3) return false;
  OpenedKeystore opened = TW_TRY(open_parsed(k, password, network));
  // The stretching settings stay as they were and only the version moves to 3. seal applies its
  // length rule, so a password below the minimum ends here with the old file untouched.
  Bytes bytes = TW_TRY(seal(opened.entropy.view(), password, network, k.params, 3));
  TW_TRY(replace_file(path, bytes));
  return true;
}

std::string describe_error(const KeystoreError& e) { return e.text(); }

}  // namespace keystore
}  // namespace tallwick::wallet_core
