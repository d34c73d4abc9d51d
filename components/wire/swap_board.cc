/*
 * Encodes, signs, decodes and checks the swap board's records, and derives the ids of its three
 * rooms. A record is a fixed header (version, network, kind, time), the fields of its kind, the
 * author key and the signature; encode_body writes all but the signature, and decode must read the
 * same fields in the same order. decode only parses, while decode_checked adds the rules for room,
 * time, offer and fee and verifies the signature last. A caller that acts on a message therefore
 * needs decode_checked, not decode alone.
 */
#include "components/wire/swap_board.h"

#include <fmt/format.h>

#include "base/checked.h"
#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::wire {

namespace codec = common::codec;
namespace tags = common::tags;
using codec::CodecError;
using Offer = SwapBoardKind::Offer;

namespace {

// Seconds per block of each chain, for the lock-window rule.
constexpr uint64_t kTlwkBlockSecs = 60;
constexpr uint64_t kBitcoinBlockSecs = 600;
constexpr uint64_t kLitecoinBlockSecs = 150;
// One hour and three days, in seconds: a maker window may be 60 to 4,320 TLWK blocks or 6 to 432
// Bitcoin blocks.
constexpr uint64_t kMinMakerSpan = 3600;
constexpr uint64_t kMaxMakerSpan = 259'200;

// Any coin other than Bitcoin counts as Litecoin, so a new SwapCoin needs its own case here.
uint64_t coin_block_secs(SwapCoin c) {
  return c == SwapCoin::Bitcoin ? kBitcoinBlockSecs : kLitecoinBlockSecs;
}

SwapBoardError error(SwapBoardError::Kind k) { return SwapBoardError{k}; }

codec::CodecResult<Offer> read_offer(codec::Reader& r) {
  Offer o;
  uint8_t direction = TW_TRY(codec::read_u8(r));
  if (direction > 1) return fail(CodecError::invalid("offer direction"));
  o.maker_gives_tlwk = direction == 1;
  uint8_t coin = TW_TRY(codec::read_u8(r));
  // Refused before the subtraction below, which would turn 0 into 255; 1 becomes Bitcoin and 2
  // Litecoin.
  if (coin < 1 || coin > 2) return fail(CodecError::invalid("offer coin"));
  o.coin = static_cast<SwapCoin>(coin - 1);
  o.tlwk_amount = TW_TRY(codec::read_u64(r));
  o.coin_amount = TW_TRY(codec::read_u64(r));
  o.maker_key = TW_TRY(codec::read_array<33>(r));
  o.hash_lock = TW_TRY(codec::read_array<32>(r));
  o.maker_window = TW_TRY(codec::read_u32(r));
  o.taker_window = TW_TRY(codec::read_u32(r));
  o.expires = TW_TRY(codec::read_u64(r));
  o.fee_txid = TW_TRY(codec::read_array<32>(r));
  o.fee_height = TW_TRY(codec::read_u64(r));
  return o;
}

// Must mirror read_offer field by field: the fields carry no names or lengths, so a changed order
// would be read back as other values. The result takes 139 bytes.
void write_offer(Bytes& out, const Offer& o) {
  codec::write_u8(out, o.maker_gives_tlwk ? 1 : 0);
  codec::write_u8(out, static_cast<uint8_t>(static_cast<uint8_t>(o.coin) + 1));
  codec::write_u64(out, o.tlwk_amount);
  codec::write_u64(out, o.coin_amount);
  codec::write_array(out, o.maker_key);
  codec::write_array(out, o.hash_lock);
  codec::write_u32(out, o.maker_window);
  codec::write_u32(out, o.taker_window);
  codec::write_u64(out, o.expires);
  codec::write_array(out, o.fee_txid);
  codec::write_u64(out, o.fee_height);
}

// The rules an offer's own fields must meet; the first failure is reported.
std::optional<SwapBoardError::Kind> offer_fault(const Offer& o, uint64_t time) {
  using K = SwapBoardError::Kind;
  auto amount_ok = [](uint64_t a) { return a >= 1 && a <= SwapBoardMessage::kMaxAmount; };
  if (!amount_ok(o.tlwk_amount) || !amount_ok(o.coin_amount)) return K::BadAmounts;
  // Measured from the message's own time, not the reader's clock, so the verdict on a stored offer
  // stays the same later. The sum saturates because a time near the top of 64 bits would wrap to a
  // tiny bound and refuse offers that keep the rule.
  if (o.expires <= time || o.expires > saturating::add<uint64_t>(time, SwapBoardMessage::kMaxOpenSecs))
    return K::OpenTooLong;
  if (!swap_board::windows_work(o)) return K::BadLockTimes;
  return std::nullopt;
}

}  // namespace

// Accept and Renew have rooms of their own; the other four kinds, the posting fee among them,
// share room 0.
uint8_t SwapBoardKind::room() const {
  if (std::holds_alternative<Accept>(body)) return 1;
  if (std::holds_alternative<Renew>(body)) return 2;
  return 0;
}

std::string SwapBoardError::text() const {
  switch (kind) {
    case Kind::TooLarge:
      return "the message is too large";
    case Kind::Malformed:
      return fmt::format("the message is malformed: {}", codec.text());
    case Kind::OtherNetwork:
      return "the message is for another network";
    case Kind::WrongRoom:
      return "that kind of message doesn't belong in this room";
    case Kind::TeamOnly:
      return "only the Tallwick team sets the posting fee";
    case Kind::FromFuture:
      return "the message is dated in the future";
    case Kind::TooOld:
      return "the message is too old";
    case Kind::BadAmounts:
      return "an offer must say what it swaps: amounts above zero and not too large";
    case Kind::OpenTooLong:
      return "an offer can be open for at most a week";
    case Kind::BadLockTimes:
      return "the offer's lock times don't work";
    case Kind::FeeOutOfRange:
      return "that posting fee is out of range";
    case Kind::BadSignature:
      return "the signature doesn't hold";
  }
  return "the message is malformed";
}

namespace swap_board {

Hash32 room_id(Network network, uint8_t room) {
  // The hashed byte is the room number plus one, so room 1 is hashed as 2.
  const uint8_t r[1] = {static_cast<uint8_t>(room + 1)};
  return room::network_id(tags::kSwapRoomV1, network, ByteView(r, 1));
}

std::optional<uint8_t> room_of(Network network, const Hash32& id) {
  for (uint8_t r = 0; r < kRooms; ++r) {
    if (room_id(network, r) == id) return r;
  }
  return std::nullopt;
}

FetchEntry empty_room(Network network, uint8_t room) { return FetchEntry{room_id(network, room), {}}; }

Hash32 offer_fee_id(Network network, const Hash32& value) {
  return room::network_id(tags::kSwapOfferFeeV1, network, value);
}

// Compares the windows in seconds, since the two chains have different block times. With TLWK
// given for Bitcoin, 60 maker blocks last 3,600 s and 3 taker blocks 1,800 s, which passes because
// twice 1,800 is 3,600; 4 taker blocks need 4,800 s and fail.
bool windows_work(const Offer& o) {
  uint64_t maker_secs = o.maker_gives_tlwk ? kTlwkBlockSecs : coin_block_secs(o.coin);
  uint64_t taker_secs = o.maker_gives_tlwk ? coin_block_secs(o.coin) : kTlwkBlockSecs;
  // A u32 window times at most 600 s, doubled, stays far inside 64 bits.
  uint64_t maker_span = uint64_t{o.maker_window} * maker_secs;
  uint64_t taker_span = uint64_t{o.taker_window} * taker_secs;
  // The taker window needs its own lower bound: a span of zero would meet the doubling rule.
  return maker_span >= kMinMakerSpan && maker_span <= kMaxMakerSpan && o.taker_window >= 1 &&
         maker_span >= 2 * taker_span;
}

}  // namespace swap_board

Bytes SwapBoardMessage::encode_body(const room::PublicKey& author_key) const {
  Bytes out;
  codec::write_u8(out, 1);
  codec::write_u8(out, room::wire_byte(network));
  // The kind byte comes from the variant's index, so reordering the alternatives would change the
  // format and break the case numbers in decode.
  codec::write_u8(out, kind.wire_byte());
  codec::write_u64(out, time);
  // The last branch takes whatever the others don't name and writes just `offer`, so a new kind
  // with more fields needs a branch of its own.
  std::visit(
      [&out](const auto& k) {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, Offer>) {
          write_offer(out, k);
        } else if constexpr (std::is_same_v<T, SwapBoardKind::Confirm>) {
          codec::write_array(out, k.offer);
          codec::write_array(out, k.accept);
        } else if constexpr (std::is_same_v<T, SwapBoardKind::Accept>) {
          codec::write_array(out, k.offer);
          codec::write_array(out, k.taker_key);
          codec::write_u32(out, k.maker_window);
          codec::write_u32(out, k.taker_window);
        } else if constexpr (std::is_same_v<T, SwapBoardKind::PostingFee>) {
          codec::write_u64(out, k.fee);
        } else {
          codec::write_array(out, k.offer);  // Withdraw, Renew
        }
      },
      kind.body);
  codec::write_array(out, author_key);
  return out;
}

SwapBoardMessage SwapBoardMessage::sign(Network network, SwapBoardKind kind, uint64_t time,
                                        const room::SigningKey& key) {
  // Author and signature start empty; sign_with fills them in from the key.
  SwapBoardMessage m{{}, network, std::move(kind), time, {}, {}};
  m.sign_with(key);
  return m;
}

codec::CodecResult<SwapBoardMessage> SwapBoardMessage::decode(codec::Reader& r) {
  SwapBoardMessage m;
  m.network = TW_TRY(room::read_record_start(r, "swap-board message version"));
  uint8_t kind = TW_TRY(codec::read_u8(r));
  // Read before the kind is judged, so a record cut off here reports its early end even when the
  // kind byte is unknown.
  m.time = TW_TRY(codec::read_u64(r));
  switch (kind) {
    case 1:
      m.kind.body = TW_TRY(read_offer(r));
      break;
    case 2:
      m.kind.body = SwapBoardKind::Withdraw{TW_TRY(codec::read_array<32>(r))};
      break;
    case 3: {
      SwapBoardKind::Confirm c;
      c.offer = TW_TRY(codec::read_array<32>(r));
      c.accept = TW_TRY(codec::read_array<32>(r));
      m.kind.body = c;
      break;
    }
    case 4: {
      SwapBoardKind::Accept a;
      a.offer = TW_TRY(codec::read_array<32>(r));
      a.taker_key = TW_TRY(codec::read_array<33>(r));
      a.maker_window = TW_TRY(codec::read_u32(r));
      a.taker_window = TW_TRY(codec::read_u32(r));
      m.kind.body = a;
      break;
    }
    case 5:
      m.kind.body = SwapBoardKind::Renew{TW_TRY(codec::read_array<32>(r))};
      break;
    case 6:
      m.kind.body = SwapBoardKind::PostingFee{TW_TRY(codec::read_u64(r))};
      break;
    default:
      return fail(CodecError::invalid("swap-board message kind"));
  }
  m.author = TW_TRY(codec::read_array<32>(r));
  m.signature = TW_TRY(codec::read_array<64>(r));
  return m;
}

Result<SwapBoardMessage, SwapBoardError> SwapBoardMessage::decode_checked(ByteView stored, Network network,
                                                                          uint8_t room, uint64_t now,
                                                                          std::optional<uint64_t> min_time) {
  using K = SwapBoardError::Kind;
  SwapBoardMessage m = TW_TRY((room::decode_stored<SwapBoardMessage, SwapBoardError>(stored, network)));
  if (m.kind.room() != room) return fail(error(K::WrongRoom));
  if (room::is_from_future(m.time, now)) return fail(error(K::FromFuture));
  if (min_time && m.time < *min_time) return fail(error(K::TooOld));
  if (auto* offer = std::get_if<Offer>(&m.kind.body)) {
    if (auto fault = offer_fault(*offer, m.time)) return fail(error(*fault));
  }
  if (auto* fee = std::get_if<SwapBoardKind::PostingFee>(&m.kind.body)) {
    // The range is tested before the author, so a stranger's excessive fee reports FeeOutOfRange
    // rather than TeamOnly.
    if (fee->fee > kMaxPostingFee) return fail(error(K::FeeOutOfRange));
    if (!m.is_from_team()) return fail(error(K::TeamOnly));
  }
  // Until this holds, the author key and the other fields are just claims, the team's key
  // included, so no message is returned before it.
  if (!m.verify()) return fail(error(K::BadSignature));
  return m;
}

}  // namespace tallwick::wire
