// SLIP-39 Shamir shares of a master secret: groups, thresholds, passphrase,
// iteration exponent, the extendable flag, RS1024 word texts and the Feistel
// cipher, plus the fixed family configuration (one group, 2 of 3 or 3 of 5).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace tallwick::platform::bitcoin::slip39 {

// Bytes that are overwritten with zeros when released.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::size_t n) : b_(n, 0) {}
  explicit Secret(ByteView v) : b_(v.begin(), v.end()) {}
  Secret(const Secret& o) : b_(o.b_) {}
  Secret(Secret&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  Secret& operator=(const Secret& o);
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  std::size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  uint8_t& operator[](std::size_t i) { return b_[i]; }
  uint8_t operator[](std::size_t i) const { return b_[i]; }
  ByteView view() const { return b_; }
  operator ByteView() const { return b_; }

 private:
  void wipe();
  Bytes b_;
};

void wipe(void* p, std::size_t n);

struct Error {
  enum class Kind : uint8_t {
    UnknownWord,
    WrongWordCount,
    BadChecksum,
    BadPadding,
    BadSettings,
    Mismatch,
    NotEnough,
    TooMany,
    DuplicateIndex,
    BadDigest,
    NoPieces,
    TooMuchWork,
    NotFamily,
    BadSecretLength,
    BadPassphrase,
    InvalidSettings,
    RandomFailed,
  };
  Kind kind = Kind::UnknownWord;
  std::size_t word = 0;  // UnknownWord: position counted from 1
  std::string settings;  // InvalidSettings

  static Error of(Kind k) { return {k, 0, {}}; }
  static Error invalid(std::string_view why) { return {Kind::InvalidSettings, 0, std::string(why)}; }
  std::string text() const;
  bool operator==(const Error&) const = default;
};

inline constexpr std::string_view kFamilySettings = "family recovery uses 2 of 3 or 3 of 5 pieces";
inline constexpr std::string_view kBadThreshold =
    "threshold must be between 1 and the count, and the count at most 16";
inline constexpr std::string_view kBadExponent = "the iteration exponent must be at most 15";
inline constexpr std::string_view kBadGroupCount = "there must be between 1 and 16 groups";
inline constexpr std::string_view kBadGroupThreshold =
    "the group threshold must be between 1 and the number of groups";
inline constexpr std::string_view kBadSingleMember = "a group with threshold 1 must have exactly 1 member";

// Longest piece text read, in bytes; most pieces combined at once.
inline constexpr std::size_t kMaxPieceText = 1000;
inline constexpr std::size_t kMaxPieces = 256;
// The family configuration's work factor.
inline constexpr uint8_t kFamilyExponent = 1;

struct Share {
  uint16_t identifier = 0;  // 15 bits
  bool extendable = false;
  uint8_t iteration_exponent = 0;
  uint8_t group_index = 0;
  uint8_t group_threshold = 1;
  uint8_t group_count = 1;
  uint8_t member_index = 0;
  uint8_t member_threshold = 1;
  Secret value;

  // Lower-case words joined by single spaces.
  std::string to_words() const;
  static Result<Share, Error> from_words(std::string_view text);
};

// One point of a sharing polynomial.
struct Point {
  uint8_t index = 0;
  Secret value;
};

struct GroupSpec {
  uint8_t member_threshold = 1;
  uint8_t member_count = 1;
};

// The 1,024 words in list order (sorted).
const std::vector<std::string_view>& word_list();
std::string describe_error(const Error& e);

Result<Secret, Error> random_bytes(std::size_t n);
ByteArray<4> digest(ByteView random_part, ByteView secret);
Secret cipher(ByteView value, std::string_view passphrase, uint8_t iteration_exponent, uint16_t identifier,
              bool extendable, bool encrypt);
Result<Secret, Error> interpolate(std::span<const Point> points, uint8_t x);
Result<std::vector<Point>, Error> split_secret(uint8_t threshold, uint8_t count, ByteView secret);
Result<Secret, Error> recover_secret(uint8_t threshold, std::span<const Point> points);

// Per group, its member shares in member order.
Result<std::vector<std::vector<Share>>, Error> generate_shares(ByteView secret, std::string_view passphrase,
                                                               uint8_t group_threshold,
                                                               std::span<const GroupSpec> groups,
                                                               uint8_t iteration_exponent, bool extendable);
Result<Secret, Error> combine_shares(std::span<const Share> shares, std::string_view passphrase,
                                     uint8_t max_iteration_exponent);

// The family configuration on a master secret: the piece texts in member
// order, and their combination back into the secret.
Result<std::vector<std::string>, Error> make_family_shares(ByteView secret, uint8_t threshold, uint8_t count);
Result<Secret, Error> combine_pieces(std::span<const std::string> texts);

}  // namespace tallwick::platform::bitcoin::slip39
