/*
 * Splits a secret into word shares by two-level Shamir sharing and puts it back together.
 * generate_shares encrypts the secret, splits the result into one point per group, and splits each
 * group's point again among its members; combine_shares interpolates members, then groups, and
 * decrypts last. Shares travel as words, packed with a checksum by to_words and checked again by
 * from_words. make_family_shares and combine_pieces narrow this to a single group with fixed
 * settings. Errors come back as Result values, and secret bytes are held in buffers that wipe
 * themselves.
 */
#include "platform/bitcoin/slip39.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include "platform/bitcoin/slip39_words.h"

namespace tallwick::platform::bitcoin::slip39 {

void wipe(void* p, std::size_t n) {
  // The data pointer of an empty buffer may be null, so nothing is passed on for zero bytes.
  if (n != 0) OPENSSL_cleanse(p, n);
}

// The qualified name is needed: inside the class, plain wipe would find this member and not the
// free function.
void Secret::wipe() { slip39::wipe(b_.data(), b_.size()); }

// The old bytes are wiped before the assignment can release their storage. Without the self check,
// that wipe would destroy the very value being copied.
Secret& Secret::operator=(const Secret& o) {
  if (this != &o) {
    wipe();
    b_ = o.b_;
  }
  return *this;
}

Secret& Secret::operator=(Secret&& o) noexcept {
  if (this != &o) {
    wipe();
    b_ = std::move(o.b_);
    // Leaves the source empty whatever state the move left it in, so its size never describes
    // bytes it no longer has.
    o.b_.clear();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

std::string Error::text() const {
  switch (kind) {
    case Kind::UnknownWord:
      // The word number counts from 1, as from_words sets it.
      return "word " + std::to_string(word) +
             " of a recovery piece is not one of the recovery-piece words. Check the spelling.";
    case Kind::WrongWordCount:
      return "a recovery piece has the wrong number of words";
    case Kind::BadChecksum:
      return "one of the words in a recovery piece is wrong or out of order";
    case Kind::BadPadding:
      return "a recovery piece is damaged (bad padding)";
    case Kind::BadSettings:
      return "a recovery piece is damaged (its settings do not make sense)";
    case Kind::Mismatch:
      return "these recovery pieces do not belong together";
    case Kind::NotEnough:
      return "not enough recovery pieces yet";
    case Kind::TooMany:
      return "too many recovery pieces, or pieces from too many groups";
    case Kind::DuplicateIndex:
      return "two different recovery pieces have the same number";
    case Kind::BadDigest:
      return "these recovery pieces do not combine into a valid backup";
    case Kind::NoPieces:
      return "no recovery pieces were given";
    case Kind::TooMuchWork:
      return "this recovery piece asks for far more work than any backup Tallwick makes, so it was not used";
    case Kind::NotFamily:
      return "these pieces are not a Tallwick family backup";
    case Kind::BadSecretLength:
      return "the secret must be at least 16 bytes, at most 32, and an even number of bytes";
    case Kind::BadPassphrase:
      return "a passphrase may only use printable ASCII characters";
    case Kind::InvalidSettings:
      return "invalid sharing settings: " + settings;
    case Kind::RandomFailed:
      return "the operating system's random number generator failed";
  }
  // Reached only when kind holds a value outside the enumerators.
  return {};
}

std::string describe_error(const Error& e) { return e.text(); }

namespace {

using Fail = Unexpected<Error>;
Fail fail(Error::Kind k) { return Fail(Error::of(k)); }

constexpr unsigned kRadixBits = 10;
constexpr std::size_t kHeaderWords = 4;
constexpr std::size_t kChecksumWords = 3;
// The shortest share has 4 header, 13 value and 3 checksum words: 130 value bits, holding 16 bytes
// and 2 padding bits. The longest has 26 value words, or 260 bits, holding 32 bytes and 4 padding
// bits.
constexpr std::size_t kMinWords = 20;
constexpr std::size_t kMaxWords = 33;
// The x positions of the digest and the secret on the sharing polynomial. split_secret numbers
// shares from 0 to at most 15, so these two never collide with a share.
constexpr uint8_t kDigestIndex = 254;
constexpr uint8_t kSecretIndex = 255;
// The total is divided among the cipher's four rounds, so exponent 0 means 2500 iterations a
// round, and each step up doubles that.
constexpr uint32_t kBaseIterations = 10000;
constexpr unsigned kRounds = 4;

// Exponent and logarithm tables for GF(256), which turn a multiplication into an addition of
// logarithms modulo 255. Zero has no logarithm: log[0] merely keeps its initial 0, so code using
// the tables must treat zero separately.
struct Field {
  std::array<uint8_t, 256> exp{};
  std::array<uint8_t, 256> log{};
};

// Builds the tables on first use by walking through the powers of 3, which reach each nonzero byte
// once in 255 steps.
const Field& field() {
  static const Field f = [] {
    Field t;
    unsigned poly = 1;
    for (unsigned i = 0; i < 255; ++i) {
      t.exp[i] = static_cast<uint8_t>(poly);
      t.log[poly] = static_cast<uint8_t>(i);
      poly = (poly << 1) ^ poly;  // times the generator 3
      // Brings a nine-bit result back into a byte. After 0xFF the step gives 0x101, which is
      // reduced to 0x1A.
      if (poly & 0x100) poly ^= 0x11B;
    }
    return t;
  }();
  return f;
}

// This text is mixed into the checksum ahead of the share's words, which ties the checksum to the
// kind of backup.
std::string_view customization(bool extendable) { return extendable ? "shamir_extendable" : "shamir"; }

// Checksum over ten-bit symbols with a 30-bit state. Each step pushes out the top ten bits, shifts
// in the next symbol, and folds every pushed-out bit back in through its generator constant.
// to_words uses it to make the checksum and from_words to verify it, so both must feed the same
// text and word order.
uint32_t rs1024_polymod(std::string_view cs, std::span<const uint16_t> values) {
  static constexpr uint32_t kGen[10] = {0xE0E040,   0x1C1C080,  0x3838100,  0x7070200,  0xE0E0009,
                                        0x1C0C2412, 0x38086C24, 0x3090FC48, 0x21B1F890, 0x3F3F120};
  uint32_t chk = 1;
  auto step = [&](uint32_t v) {
    const uint32_t b = chk >> 20;
    chk = ((chk & 0xFFFFF) << 10) ^ v;
    for (unsigned i = 0; i < 10; ++i)
      if ((b >> i) & 1) chk ^= kGen[i];
  };
  for (char c : cs) step(static_cast<uint8_t>(c));
  for (uint16_t v : values) step(v);
  return chk;
}

// Unicode White_Space at `i` of UTF-8 text: its byte length, or 0.
std::size_t space_at(std::string_view s, std::size_t i) {
  const auto u = [&](std::size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = u(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && i + 1 < s.size() && (u(i + 1) == 0x85 || u(i + 1) == 0xA0)) return 2;
  // The remaining spaces take three bytes, so nearer the end of the text there can be no match and
  // the reads below stay in range.
  if (i + 2 >= s.size()) return 0;
  // Decodes a three-byte sequence whose continuation bytes are well formed: E3 80 80 gives 0x3000,
  // the ideographic space. Anything else becomes 0, which matches no space.
  const uint32_t cp =
      (c == 0xE1 || c == 0xE2 || c == 0xE3) && (u(i + 1) & 0xC0) == 0x80 && (u(i + 2) & 0xC0) == 0x80
          ? (static_cast<uint32_t>(c & 0x0F) << 12) | (static_cast<uint32_t>(u(i + 1) & 0x3F) << 6) |
                (u(i + 2) & 0x3F)
          : 0;
  const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                     cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return space ? 3 : 0;
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (std::size_t i = 0; i < text.size();) {
    if (const std::size_t n = space_at(text, i)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before the next word
      // starts.
      cur.clear();
      i += n;
      continue;
    }
    char c = text[i++];
    // Folds ASCII capitals only; other bytes stay as they are and later fail the word lookup.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    cur.push_back(c);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The binary search relies on word_list being sorted, and the position found is the word's ten-bit
// value.
std::optional<uint16_t> word_index(std::string_view w) {
  const auto& list = word_list();
  auto it = std::lower_bound(list.begin(), list.end(), w);
  if (it == list.end() || *it != w) return std::nullopt;
  return static_cast<uint16_t>(it - list.begin());
}

bool printable_ascii(std::string_view p) {
  return std::all_of(p.begin(), p.end(), [](char c) { return c >= 32 && c <= 126; });
}

// Lengths are compared openly, but contents in a time that does not depend on where they differ.
bool equal_ct(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value bits, padded in front to whole words.
std::vector<uint16_t> value_words(ByteView value) {
  const std::size_t bits = value.size() * 8;
  // Rounds up: 16 bytes are 128 bits and take 13 words, with 2 zero bits in front.
  const std::size_t words = (bits + kRadixBits - 1) / kRadixBits;
  std::vector<uint16_t> out(words, 0);
  // Bit k of the value (from the least significant end) is bit k of the padded number.
  for (std::size_t k = 0; k < bits; ++k) {
    // Walks from the last byte and the last word forward, so the padding ends up at the front. Bit
    // 10 is bit 2 of the second-last byte and becomes bit 0 of the second-last word.
    const std::size_t byte = value.size() - 1 - k / 8;
    if ((value[byte] >> (k % 8)) & 1)
      out[words - 1 - k / kRadixBits] |= static_cast<uint16_t>(1u << (k % kRadixBits));
  }
  return out;
}

// The settings that must agree across a whole backup. The member threshold is left out because
// groups may differ in it.
bool same_settings(const Share& a, const Share& b) {
  return a.identifier == b.identifier && a.extendable == b.extendable &&
         a.iteration_exponent == b.iteration_exponent && a.group_threshold == b.group_threshold &&
         a.group_count == b.group_count;
}

// True for an exact repeat, such as the same piece entered twice. A share with the same number but
// another value does not count as one.
bool same_share(const Share& a, const Share& b) {
  return same_settings(a, b) && a.group_index == b.group_index && a.member_index == b.member_index &&
         a.member_threshold == b.member_threshold && equal_ct(a.value, b.value);
}

}  // namespace

const std::vector<std::string_view>& word_list() {
  static const std::vector<std::string_view> list = [] {
    std::vector<std::string_view> v;
    std::string_view all(kWordListText);
    while (!all.empty()) {
      // Without a final newline the rest of the text is the last word; with one, the remainder is
      // empty and adds no blank word.
      const auto nl = all.find('\n');
      v.push_back(all.substr(0, nl));
      all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
    }
    // Sorting serves word_index's search and also fixes each word's number, which to_words and
    // from_words both take from this order.
    std::sort(v.begin(), v.end());
    return v;
  }();
  return list;
}

Result<Secret, Error> random_bytes(std::size_t n) {
  Secret out(n);
  std::size_t got = 0;
  // getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
  // until the buffer is full. Other errors are reported, never covered up with a partly filled
  // buffer.
  while (got < n) {
    const ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error::Kind::RandomFailed);
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// The first four bytes of an HMAC-SHA256 keyed with the random part over the secret. split_secret
// hides them in the digest share, and recover_secret recomputes them to tell whether the shares
// fit together.
ByteArray<4> digest(ByteView random_part, ByteView secret) {
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), random_part.data(), static_cast<int>(random_part.size()), secret.data(), secret.size(),
       mac, &len);
  ByteArray<4> out{};
  std::copy_n(mac, 4, out.begin());
  wipe(mac, sizeof mac);
  return out;
}

// A four-round Feistel network with PBKDF2 as its round function, so one loop both encrypts and
// decrypts. The value must have an even length, since it is worked on as two equal halves.
Secret cipher(ByteView value, std::string_view passphrase, uint8_t iteration_exponent, uint16_t identifier,
              bool extendable, bool encrypt) {
  const std::size_t half = value.size() / 2;
  Secret l(value.first(half)), r(value.subspan(half)), f(half);
  // Byte 0 is kept free for the round number and the passphrase follows it, which makes each
  // round's key stream differ.
  Secret password(passphrase.size() + 1);
  std::copy(passphrase.begin(), passphrase.end(), password.data() + 1);
  // The salt is "shamir" and the identifier only for non-extendable backups.
  Bytes salt;
  if (!extendable) {
    salt.assign({'s', 'h', 'a', 'm', 'i', 'r'});
    salt.push_back(static_cast<uint8_t>(identifier >> 8));
    salt.push_back(static_cast<uint8_t>(identifier));
  }
  const std::size_t prefix = salt.size();
  const int iterations = static_cast<int>((kBaseIterations << iteration_exponent) / kRounds);
  for (unsigned k = 0; k < kRounds; ++k) {
    // Decryption runs the same rounds in reverse order: 3, 2, 1, 0.
    password[0] = static_cast<uint8_t>(encrypt ? k : kRounds - 1 - k);
    // Cuts off the half appended in the previous round, leaving the fixed prefix.
    salt.resize(prefix);
    salt.insert(salt.end(), r.data(), r.data() + half);
    PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                      salt.data(), static_cast<int>(salt.size()), iterations, EVP_sha256(),
                      static_cast<int>(half), f.data());
    for (std::size_t i = 0; i < half; ++i) f[i] ^= l[i];
    // The new left half is the old right one, and the new right half is the old left one XORed
    // with the round output. The buffer f was moved away, so it needs a fresh one for the next
    // round.
    l = std::move(r);
    r = std::move(f);
    f = Secret(half);
  }
  wipe(salt.data(), salt.size());
  Secret out(value.size());
  // The halves are written swapped. Decryption therefore starts with them in the places its first
  // round needs, and the same loop undoes the last encryption round first.
  std::copy_n(r.data(), half, out.data());
  std::copy_n(l.data(), half, out.data() + half);
  return out;
}

// Lagrange interpolation in GF(256), done separately for each byte position: finds the value at x
// of the lowest-degree polynomial through the points. Subtraction in this field is XOR. With
// points at 0 and 1 and x = 2, the weights are 3 and 2, so each result byte is 3*y0 XOR 2*y1.
Result<Secret, Error> interpolate(std::span<const Point> points, uint8_t x) {
  if (points.empty()) return fail(Error::Kind::NoPieces);
  // Two points with one index would mean dividing by zero below.
  for (std::size_t i = 0; i < points.size(); ++i)
    for (std::size_t j = i + 1; j < points.size(); ++j)
      if (points[i].index == points[j].index) return fail(Error::Kind::DuplicateIndex);
  const std::size_t len = points[0].value.size();
  for (const auto& p : points)
    if (p.value.size() != len) return fail(Error::Kind::Mismatch);
  // A point already at x is the answer. Returning here also keeps the logarithm of zero out of the
  // product that follows.
  for (const auto& p : points)
    if (p.index == x) return Secret(p.value);

  const Field& gf = field();
  unsigned log_prod = 0;
  for (const auto& p : points) log_prod += gf.log[p.index ^ x];
  Secret out(len);
  for (const auto& p : points) {
    unsigned others = 0;
    for (const auto& o : points)
      if (&o != &p) others += gf.log[p.index ^ o.index];
    // The logarithm of this point's weight: the product of the other distances to x, divided by
    // the distances between this point and the others. Adding a multiple of 255 does not change
    // the result modulo 255 but keeps the unsigned subtraction from going below zero.
    const unsigned basis = (log_prod + 255 * 16 - gf.log[p.index ^ x] - others % 255) % 255;
    // A zero byte has no logarithm and adds nothing to the sum, so it is skipped.
    for (std::size_t i = 0; i < len; ++i)
      if (p.value[i] != 0) out[i] ^= gf.exp[(gf.log[p.value[i]] + basis) % 255];
  }
  return out;
}

Result<std::vector<Point>, Error> split_secret(uint8_t threshold, uint8_t count, ByteView secret) {
  if (threshold < 1 || threshold > count || count > 16) return Fail(Error::invalid(kBadThreshold));
  std::vector<Point> out;
  // With a threshold of 1 each share is the secret itself, and there is no digest.
  if (threshold == 1) {
    for (uint8_t i = 0; i < count; ++i) out.push_back({i, Secret(secret)});
    return out;
  }
  // Threshold - 2 random shares plus the digest and secret points make exactly threshold points,
  // which fix the polynomial. For 3 of 5, share 0 is random and shares 1 to 4 are computed.
  const uint8_t random_count = threshold - 2;
  for (uint8_t i = 0; i < random_count; ++i) {
    auto r = random_bytes(secret.size());
    if (!r) return Fail(r.error());
    out.push_back({i, std::move(*r)});
  }
  // The digest share is 4 digest bytes followed by this random part, and must be as long as the
  // secret. The secret therefore has to be at least 4 bytes long; generate_shares requires 16.
  auto random_part = random_bytes(secret.size() - 4);
  if (!random_part) return Fail(random_part.error());
  const auto d = digest(*random_part, secret);
  Secret digest_share(secret.size());
  std::copy(d.begin(), d.end(), digest_share.data());
  std::copy_n(random_part->data(), random_part->size(), digest_share.data() + 4);

  std::vector<Point> base;
  // Copied, not moved, because the random shares are also part of the result.
  for (const auto& p : out) base.push_back(p);
  base.push_back({kDigestIndex, std::move(digest_share)});
  base.push_back({kSecretIndex, Secret(secret)});
  for (uint8_t i = random_count; i < count; ++i) {
    auto v = interpolate(base, i);
    if (!v) return Fail(v.error());
    out.push_back({i, std::move(*v)});
  }
  return out;
}

// Interpolates through all the points it is given and does not compare their number with the
// threshold; combine_shares makes sure of that first.
Result<Secret, Error> recover_secret(uint8_t threshold, std::span<const Point> points) {
  if (points.empty()) return fail(Error::Kind::NoPieces);
  // Nothing can be verified here, since split_secret makes no digest for a threshold of 1.
  if (threshold == 1) return Secret(points[0].value);
  auto secret = interpolate(points, kSecretIndex);
  if (!secret) return secret;
  auto digest_share = interpolate(points, kDigestIndex);
  if (!digest_share) return digest_share;
  if (digest_share->size() < 4) return fail(Error::Kind::BadDigest);
  // Wrong or mixed shares still interpolate to some value; this comparison is what exposes them.
  const auto d = digest(digest_share->view().subspan(4), *secret);
  if (!equal_ct(d, digest_share->view().first(4))) return fail(Error::Kind::BadDigest);
  return secret;
}

std::string Share::to_words() const {
  std::vector<uint16_t> w;
  // Twenty bits for the first two words: 15 of identifier, 1 extendable flag and 4 of iteration
  // exponent.
  const uint32_t id_exp = (static_cast<uint32_t>(identifier & 0x7FFF) << 5) | (extendable ? 16u : 0u) |
                          (iteration_exponent & 0x0F);
  w.push_back(static_cast<uint16_t>(id_exp >> 10));
  w.push_back(static_cast<uint16_t>(id_exp & 0x3FF));
  // Five fields of 4 bits. Thresholds and counts run from 1 to 16, so they are stored less one.
  // Member 1 of a single group with member threshold 2 gives 0x00011, hence the words numbered 0
  // and 17.
  const uint32_t settings = (static_cast<uint32_t>(group_index & 0x0F) << 16) |
                            (static_cast<uint32_t>((group_threshold - 1) & 0x0F) << 12) |
                            (static_cast<uint32_t>((group_count - 1) & 0x0F) << 8) |
                            (static_cast<uint32_t>(member_index & 0x0F) << 4) |
                            ((member_threshold - 1) & 0x0F);
  w.push_back(static_cast<uint16_t>(settings >> 10));
  w.push_back(static_cast<uint16_t>(settings & 0x3FF));
  auto v = value_words(value);
  for (uint16_t x : v) w.push_back(x);
  wipe(v.data(), v.size() * sizeof(uint16_t));
  // The checksum is computed with zeros in its own place. XOR with 1 then makes the finished share
  // come out as 1, the value from_words tests for.
  for (std::size_t i = 0; i < kChecksumWords; ++i) w.push_back(0);
  const uint32_t chk = rs1024_polymod(customization(extendable), w) ^ 1;
  for (std::size_t i = 0; i < kChecksumWords; ++i)
    w[w.size() - kChecksumWords + i] = static_cast<uint16_t>((chk >> (kRadixBits * (2 - i))) & 0x3FF);

  std::string out;
  const auto& list = word_list();
  for (uint16_t i : w) {
    if (!out.empty()) out.push_back(' ');
    out.append(list[i]);
  }
  wipe(w.data(), w.size() * sizeof(uint16_t));
  return out;
}

Result<Share, Error> Share::from_words(std::string_view text) {
  // Bounds the input before any splitting or lookup is done on it.
  if (text.size() > kMaxPieceText) return fail(Error::Kind::WrongWordCount);
  auto words = split_words(text);
  std::vector<uint16_t> idx;
  // Word indexes are the share itself: wiped on every way out.
  struct Wiper {
    std::vector<std::string>& words;
    std::vector<uint16_t>& idx;
    ~Wiper() {
      for (auto& w : words) wipe(w.data(), w.size());
      wipe(idx.data(), idx.size() * sizeof(uint16_t));
    }
  } wiper{words, idx};
  // Reserving up front keeps the vector from reallocating, which would leave indexes behind where
  // the wiper cannot reach them.
  idx.reserve(words.size());
  for (std::size_t i = 0; i < words.size(); ++i) {
    const auto k = word_index(words[i]);
    if (!k) return Fail(Error{Error::Kind::UnknownWord, i + 1, {}});
    idx.push_back(*k);
  }
  if (idx.size() < kMinWords || idx.size() > kMaxWords) return fail(Error::Kind::WrongWordCount);
  // Value lengths are whole multiples of 16 bits and the rest is padding. 20 words carry 130 bits,
  // so 2 are padding; 21 carry 140, which would leave 12, more than the 8 allowed.
  const std::size_t padding = (kRadixBits * (idx.size() - kHeaderWords - kChecksumWords)) % 16;
  if (padding > 8) return fail(Error::Kind::WrongWordCount);

  const uint32_t id_exp = (static_cast<uint32_t>(idx[0]) << 10) | idx[1];
  Share s;
  s.identifier = static_cast<uint16_t>(id_exp >> 5);
  // Read before the checksum is verified, because the flag decides which customization text the
  // checksum was made with.
  s.extendable = (id_exp >> 4) & 1;
  s.iteration_exponent = id_exp & 0x0F;
  if (rs1024_polymod(customization(s.extendable), idx) != 1) return fail(Error::Kind::BadChecksum);

  const uint32_t settings = (static_cast<uint32_t>(idx[2]) << 10) | idx[3];
  s.group_index = (settings >> 16) & 0x0F;
  s.group_threshold = static_cast<uint8_t>(((settings >> 12) & 0x0F) + 1);
  s.group_count = static_cast<uint8_t>(((settings >> 8) & 0x0F) + 1);
  s.member_index = (settings >> 4) & 0x0F;
  s.member_threshold = static_cast<uint8_t>((settings & 0x0F) + 1);
  if (s.group_count < s.group_threshold) return fail(Error::Kind::BadSettings);

  const std::span<const uint16_t> value(idx.data() + kHeaderWords,
                                        idx.size() - kHeaderWords - kChecksumWords);
  // The padding sits in the top bits of the first value word and must be zero, or several word
  // sequences could stand for one value. With 2 padding bits the word must be below 256.
  if (value[0] >> (kRadixBits - padding)) return fail(Error::Kind::BadPadding);
  const std::size_t bits = value.size() * kRadixBits - padding;
  Secret out(bits / 8);
  // The reverse of value_words: bit k from the end of the words is bit k from the end of the
  // bytes.
  for (std::size_t k = 0; k < bits; ++k) {
    const std::size_t word = value.size() - 1 - k / kRadixBits;
    if ((value[word] >> (k % kRadixBits)) & 1)
      out[out.size() - 1 - k / 8] |= static_cast<uint8_t>(1u << (k % 8));
  }
  s.value = std::move(out);
  return s;
}

Result<std::vector<std::vector<Share>>, Error> generate_shares(ByteView secret, std::string_view passphrase,
                                                               uint8_t group_threshold,
                                                               std::span<const GroupSpec> groups,
                                                               uint8_t iteration_exponent, bool extendable) {
  auto id_bytes = random_bytes(2);
  if (!id_bytes) return Fail(id_bytes.error());
  // Masking the first byte leaves a 15-bit identifier, the width to_words has room for.
  const uint16_t identifier = static_cast<uint16_t>(((*id_bytes)[0] & 0x7F) * 256 + (*id_bytes)[1]);
  if (secret.size() < 16 || secret.size() > 32 || secret.size() % 2 != 0)
    return fail(Error::Kind::BadSecretLength);
  if (!printable_ascii(passphrase)) return fail(Error::Kind::BadPassphrase);
  if (iteration_exponent > 15) return Fail(Error::invalid(kBadExponent));
  if (groups.empty() || groups.size() > 16) return Fail(Error::invalid(kBadGroupCount));
  if (group_threshold < 1 || group_threshold > groups.size()) return Fail(Error::invalid(kBadGroupThreshold));
  // A threshold of 1 would hand identical copies to every member, so such a group may have just
  // one.
  for (const auto& g : groups)
    if (g.member_threshold == 1 && g.member_count != 1) return Fail(Error::invalid(kBadSingleMember));

  // What gets shared is the encrypted secret. The digests cover this form too, so a wrong
  // passphrase on combining gives a different secret and no error.
  const Secret encrypted = cipher(secret, passphrase, iteration_exponent, identifier, extendable, true);
  auto group_points = split_secret(group_threshold, static_cast<uint8_t>(groups.size()), encrypted);
  if (!group_points) return Fail(group_points.error());
  std::vector<std::vector<Share>> out;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // The member threshold and count are checked in split_secret, whose error is passed on.
    auto members = split_secret(groups[g].member_threshold, groups[g].member_count, (*group_points)[g].value);
    if (!members) return Fail(members.error());
    std::vector<Share> shares;
    for (auto& m : *members) {
      Share s;
      s.identifier = identifier;
      s.extendable = extendable;
      s.iteration_exponent = iteration_exponent;
      s.group_index = static_cast<uint8_t>(g);
      s.group_threshold = group_threshold;
      s.group_count = static_cast<uint8_t>(groups.size());
      s.member_index = m.index;
      s.member_threshold = groups[g].member_threshold;
      s.value = std::move(m.value);
      shares.push_back(std::move(s));
    }
    out.push_back(std::move(shares));
  }
  return out;
}

Result<Secret, Error> combine_shares(std::span<const Share> shares, std::string_view passphrase,
                                     uint8_t max_iteration_exponent) {
  if (shares.empty()) return fail(Error::Kind::NoPieces);
  if (!printable_ascii(passphrase)) return fail(Error::Kind::BadPassphrase);
  const Share& first = shares[0];
  for (const auto& s : shares)
    if (!same_settings(s, first)) return fail(Error::Kind::Mismatch);
  // Checked before any key stretching, because the exponent comes from the share and each step
  // doubles the work.
  if (first.iteration_exponent > max_iteration_exponent) return fail(Error::Kind::TooMuchWork);

  std::map<uint8_t, std::vector<const Share*>> groups;
  for (const auto& s : shares) {
    auto& members = groups[s.group_index];
    if (!members.empty() && members[0]->member_threshold != s.member_threshold)
      return fail(Error::Kind::Mismatch);
    // Exact repeats are dropped. Differing shares with the same number are kept, to be refused
    // later by the count check or by interpolate.
    const bool repeat =
        std::any_of(members.begin(), members.end(), [&](const Share* m) { return same_share(*m, s); });
    if (!repeat) members.push_back(&s);
  }
  // The number of groups must match exactly, as must the number of members within each group
  // below: four pieces of a 3-of-5 group are refused as too many.
  if (groups.size() < first.group_threshold) return fail(Error::Kind::NotEnough);
  if (groups.size() > first.group_threshold) return fail(Error::Kind::TooMany);

  std::vector<Point> group_points;
  for (const auto& [index, members] : groups) {
    const uint8_t threshold = members[0]->member_threshold;
    if (members.size() < threshold) return fail(Error::Kind::NotEnough);
    if (members.size() > threshold) return fail(Error::Kind::TooMany);
    std::vector<Point> points;
    for (const Share* m : members) points.push_back({m->member_index, m->value});
    auto group_secret = recover_secret(threshold, points);
    if (!group_secret) return Fail(group_secret.error());
    group_points.push_back({index, std::move(*group_secret)});
  }
  // The recovered group values are themselves points of a second sharing, numbered by group, and
  // give the encrypted secret.
  auto encrypted = recover_secret(first.group_threshold, group_points);
  if (!encrypted) return encrypted;
  return cipher(*encrypted, passphrase, first.iteration_exponent, first.identifier, first.extendable, false);
}

Result<std::vector<std::string>, Error> make_family_shares(ByteView secret, uint8_t threshold,
                                                           uint8_t count) {
  if (!((threshold == 2 && count == 3) || (threshold == 3 && count == 5)))
    return Fail(Error::invalid(kFamilySettings));
  const GroupSpec group{threshold, count};
  // One group with group threshold 1 passes the encrypted secret straight to the member split, so
  // only the 2-of-3 or 3-of-5 layer matters. The passphrase is empty, and combine_pieces uses the
  // same one.
  auto groups = generate_shares(secret, "", 1, std::span(&group, 1), kFamilyExponent, true);
  if (!groups) return Fail(groups.error());
  std::vector<std::string> out;
  for (const auto& s : (*groups)[0]) out.push_back(s.to_words());
  return out;
}

Result<Secret, Error> combine_pieces(std::span<const std::string> texts) {
  if (texts.empty()) return fail(Error::Kind::NoPieces);
  if (texts.size() > kMaxPieces) return fail(Error::Kind::TooMany);
  std::vector<Share> shares;
  for (const auto& t : texts) {
    auto s = Share::from_words(t);
    if (!s) return Fail(s.error());
    shares.push_back(std::move(*s));
  }
  // Accepts just the settings make_family_shares writes. The member count is not stored in a
  // share, so the threshold of 2 or 3 is all that can be compared.
  for (const auto& s : shares)
    if (s.iteration_exponent != kFamilyExponent || !s.extendable || s.group_threshold != 1 ||
        s.group_count != 1 || (s.member_threshold != 2 && s.member_threshold != 3))
      return fail(Error::Kind::NotFamily);
  auto secret = combine_shares(shares, "", kFamilyExponent);
  if (!secret) return secret;
  // Other lengths can pass from_words, such as 24 bytes from 27 words, and are turned away here.
  if (secret->size() != 16 && secret->size() != 32) return fail(Error::Kind::NotFamily);
  return secret;
}

}  // namespace tallwick::platform::bitcoin::slip39
