// Signed records of the swap board: offers, their follow-ups and the team's
// posting fee, with the checks every reader and relay applies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/bytes.h"
#include "base/result.h"
#include "components/common/codec.h"
#include "components/common/network.h"
#include "components/wire/mailbox.h"
#include "components/wire/room.h"
#include "components/wire/room_sign.h"

namespace tallwick::wire {

// The coin swapped against TLWK; on the wire its number plus one.
enum class SwapCoin : uint8_t { Bitcoin = 0, Litecoin = 1 };

struct SwapOffer {
  bool maker_gives_tlwk = false;
  SwapCoin coin = SwapCoin::Bitcoin;
  uint64_t tlwk_amount = 0;
  uint64_t coin_amount = 0;
  Key33 maker_key{};
  Hash32 hash_lock{};
  uint32_t maker_window = 0;
  uint32_t taker_window = 0;
  uint64_t expires = 0;
  Hash32 fee_txid{};
  uint64_t fee_height = 0;
  bool operator==(const SwapOffer&) const = default;
};
struct SwapWithdraw {
  Hash32 offer{};
  bool operator==(const SwapWithdraw&) const = default;
};
struct SwapConfirm {
  Hash32 offer{};
  Hash32 accept{};
  bool operator==(const SwapConfirm&) const = default;
};
struct SwapAccept {
  Hash32 offer{};
  Key33 taker_key{};
  uint32_t maker_window = 0;
  uint32_t taker_window = 0;
  bool operator==(const SwapAccept&) const = default;
};
struct SwapRenew {
  Hash32 offer{};
  bool operator==(const SwapRenew&) const = default;
};
struct SwapPostingFee {
  uint64_t fee = 0;
  bool operator==(const SwapPostingFee&) const = default;
};

// Withdraw, Confirm, Accept and Renew carry no author rule here: the board
// checks the message's `author` against the offer's maker or taker.
struct SwapBoardKind {
  using Offer = SwapOffer;
  using Withdraw = SwapWithdraw;
  using Confirm = SwapConfirm;
  using Accept = SwapAccept;
  using Renew = SwapRenew;
  using PostingFee = SwapPostingFee;
  std::variant<Offer, Withdraw, Confirm, Accept, Renew, PostingFee> body;

  // 1 Offer to 6 PostingFee.
  uint8_t wire_byte() const { return static_cast<uint8_t>(body.index() + 1); }
  // The swap room (0 to 2) this kind is stored in.
  uint8_t room() const;
  bool operator==(const SwapBoardKind&) const = default;
};

struct SwapBoardError {
  enum class Kind : uint8_t {
    TooLarge,
    Malformed,
    OtherNetwork,
    WrongRoom,
    TeamOnly,
    FromFuture,
    TooOld,
    BadAmounts,
    OpenTooLong,
    BadLockTimes,
    FeeOutOfRange,
    BadSignature,
  };
  Kind kind;
  common::codec::CodecError codec{};  // for Malformed
  std::string text() const;
  bool operator==(const SwapBoardError& o) const {
    return kind == o.kind && (kind != Kind::Malformed || codec == o.codec);
  }
};

struct SwapBoardMessage : room::SignedRecord<SwapBoardMessage> {
  static constexpr std::size_t kMaxSize = 512;
  static constexpr uint64_t kMaxAmount = (uint64_t{1} << 48) - 1;
  static constexpr uint64_t kMaxOpenSecs = 604'800;
  static constexpr uint64_t kMaxPostingFee = 100'000'000;

  Network network = Network::Mainnet;
  SwapBoardKind kind;
  uint64_t time = 0;
  room::PublicKey author{};
  Sig64 signature{};

  static constexpr std::string_view kSignTag = common::tags::kSwapBoardV1;
  static constexpr std::string_view kIdTag = common::tags::kSwapBoardIdV1;

  // Fields from the version byte up to and including the author key.
  Bytes encode_body(const room::PublicKey& author_key) const;
  static SwapBoardMessage sign(Network network, SwapBoardKind kind, uint64_t time,
                               const room::SigningKey& key);

  static common::codec::CodecResult<SwapBoardMessage> decode(common::codec::Reader& r);
  // The whole acceptance test of one message read from swap room `room` (0 to 2).
  static Result<SwapBoardMessage, SwapBoardError> decode_checked(ByteView stored, Network network,
                                                                 uint8_t room, uint64_t now,
                                                                 std::optional<uint64_t> min_time);

  bool operator==(const SwapBoardMessage&) const = default;
};

namespace swap_board {

inline constexpr uint8_t kRooms = 3;

Hash32 room_id(Network network, uint8_t room);
std::optional<uint8_t> room_of(Network network, const Hash32& id);
FetchEntry empty_room(Network network, uint8_t room);
// Ties an offer's posting-fee payment to the offer.
Hash32 offer_fee_id(Network network, const Hash32& value);

// Whether the offer's two lock windows work together.
bool windows_work(const SwapBoardKind::Offer& offer);

}  // namespace swap_board
}  // namespace tallwick::wire
