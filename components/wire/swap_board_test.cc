/*
 * Exercises the swap board's rooms, ids, encoding and acceptance rules, largely through records
 * signed with keys from fixed seeds. The offer rule cases start from one good offer, change it and
 * sign afterwards, so the signature holds and the rule under test is what refuses the message.
 * Cases that alter bytes after signing aim either at parsing, which fails before the signature is
 * looked at, or at the signature itself. Some cases break two rules at once to pin the order of
 * the checks.
 */
#include "components/wire/swap_board.h"

#include <gtest/gtest.h>

#include "components/common/hash.h"
#include "components/wire/room_testing.h"

namespace tallwick::wire {
namespace {

using common::codec::CodecError;
using K = SwapBoardError::Kind;

constexpr uint64_t kNow = 1'700'000'000;

using testing::filled;
using testing::regtest_team;
using testing::seed_of;

// Maker gives TLWK for Bitcoin: a one-hour maker window against one block.
SwapOffer good_offer(uint64_t time = kNow) {
  // Good at its limits: 60 blocks of 60 s are exactly the shortest maker window, and one Bitcoin
  // block of 600 s leaves room for up to three.
  SwapOffer o;
  o.maker_gives_tlwk = true;
  o.coin = SwapCoin::Bitcoin;
  o.tlwk_amount = 5'000'000'000;
  o.coin_amount = 100'000;
  o.maker_key.fill(0x02);
  o.hash_lock = filled(0x48);
  o.maker_window = 60;
  o.taker_window = 1;
  // One day, well within the week allowed; a `time` within a day of the top of 64 bits makes this
  // wrap, so such a caller must set `expires` itself.
  o.expires = time + 86'400;
  o.fee_txid = filled(0xfe);
  o.fee_height = 1234;
  return o;
}

SwapBoardKind kind(SwapOffer o) { return SwapBoardKind{std::move(o)}; }

// The list follows the wire numbers, so index 0 is kind 1; the round-trip test relies on that
// order.
std::vector<SwapBoardKind> every_kind() {
  SwapAccept accept{filled(1), {}, 60, 1};
  accept.taker_key.fill(0x03);
  return {kind(good_offer()),
          SwapBoardKind{SwapWithdraw{filled(2)}},
          SwapBoardKind{SwapConfirm{filled(3), filled(4)}},
          SwapBoardKind{accept},
          SwapBoardKind{SwapRenew{filled(5)}},
          SwapBoardKind{SwapPostingFee{1000}}};
}

// Signs after the caller has set the fields, so even a record that breaks a rule carries a
// signature that holds.
Bytes signed_bytes(Network n, SwapBoardKind k, uint64_t time = kNow, uint8_t seed = 7) {
  return SwapBoardMessage::sign(n, std::move(k), time, room::SigningKey::from_seed(seed_of(seed)))
      .encode_signed();
}

Result<SwapBoardMessage, SwapBoardError> check(ByteView b, Network n, uint8_t room, uint64_t now = kNow,
                                               std::optional<uint64_t> min = std::nullopt) {
  return SwapBoardMessage::decode_checked(b, n, room, now, min);
}

TEST(SwapBoardRooms, IdsAndLookup) {
  // The tag's text, then 3 for Regtest and 2 for room 1, whose byte is its number plus one.
  Bytes in = {'T', 'L', 'W', 'K', '/', 's', 'w', 'a', 'p', '-', 'r', 'o', 'o', 'm', '/', 'v', '1', 3, 2};
  EXPECT_EQ(swap_board::room_id(Network::Regtest, 1), common::hash::sha256(in));
  std::vector<Hash32> seen;
  for (auto n : {Network::Mainnet, Network::Testnet, Network::Regtest}) {
    for (uint8_t r = 0; r < 3; ++r) {
      Hash32 id = swap_board::room_id(n, r);
      // Nine ids, three networks by three rooms, each compared with those before it.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), id), 0);
      seen.push_back(id);
      EXPECT_EQ(swap_board::room_of(n, id), r);
      EXPECT_EQ(swap_board::empty_room(n, r), (FetchEntry{id, {}}));
      for (uint8_t c = 0; c < 4; ++c) EXPECT_NE(room::room_id(n, static_cast<Channel>(c)), id);
    }
  }
  EXPECT_EQ(swap_board::room_of(Network::Testnet, swap_board::room_id(Network::Mainnet, 0)), std::nullopt);
}

TEST(SwapBoardRooms, OfferFeeId) {
  Bytes in = concat({as_bytes("TLWK/swap-offer-fee/v1"), Bytes{2}, filled(9)});
  // 22 bytes of tag, 1 of network and 32 of value.
  ASSERT_EQ(in.size(), 55u);
  EXPECT_EQ(swap_board::offer_fee_id(Network::Testnet, filled(9)), common::hash::sha256(in));
  EXPECT_NE(swap_board::offer_fee_id(Network::Mainnet, filled(9)),
            swap_board::offer_fee_id(Network::Testnet, filled(9)));
}

TEST(SwapBoardMessage, EveryKindRoundTripsAndIsAcceptedInItsRoom) {
  auto key = room::SigningKey::from_seed(seed_of(1));
  // In the order of every_kind: Accept lives in room 1, Renew in room 2 and the rest in room 0.
  const uint8_t rooms[] = {0, 0, 0, 1, 2, 0};
  auto kinds = every_kind();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    SCOPED_TRACE(i);
    auto m = SwapBoardMessage::sign(Network::Mainnet, kinds[i], kNow, key);
    EXPECT_TRUE(m.verify());
    EXPECT_EQ(m.author, key.public_key());
    EXPECT_EQ(m.kind.room(), rooms[i]);
    Bytes b = m.encode_signed();
    EXPECT_EQ(b[2], i + 1);
    auto back = common::codec::decode_all(b, [](auto& r) { return SwapBoardMessage::decode(r); });
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, m);
    // decode accepts the fee record, but check would refuse it as TeamOnly since this key isn't
    // the team's.
    if (i == 5) continue;  // a posting fee needs the team key
    auto r = check(b, Network::Mainnet, rooms[i]);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, m);
    // Goes one past the last room, so a number that names no room is refused as well.
    for (uint8_t wrong = 0; wrong < 4; ++wrong) {
      if (wrong == rooms[i]) continue;
      EXPECT_EQ(check(b, Network::Mainnet, wrong).error(), SwapBoardError{K::WrongRoom}) << int(wrong);
    }
  }
}

TEST(SwapBoardMessage, OfferIs246BytesAndSizeLimitComesFirst) {
  Bytes offer = signed_bytes(Network::Testnet, kind(good_offer()));
  // 11 bytes of header, 139 of offer, 32 of author key and 64 of signature.
  EXPECT_EQ(offer.size(), 246u);
  EXPECT_TRUE(check(offer, Network::Testnet, 0));
  Bytes junk(513, 0);
  EXPECT_EQ(check(junk, Network::Testnet, 0).error(), SwapBoardError{K::TooLarge});
  // Exactly at the limit, so the size passes and the zero version byte is what fails.
  Bytes junk512(512, 0);
  EXPECT_EQ(check(junk512, Network::Testnet, 0).error().kind, K::Malformed);
}

TEST(SwapBoardMessage, IdIgnoresTheSignature) {
  auto m = SwapBoardMessage::sign(Network::Testnet, kind(good_offer()), kNow,
                                  room::SigningKey::from_seed(seed_of(2)));
  auto other = m;
  other.signature[0] ^= 0x80;
  EXPECT_EQ(other.id(), m.id());
  EXPECT_EQ(m.id(),
            common::hash::sha256(concat({as_bytes("TLWK/swap-board-id/v1"), m.encode_body(m.author)})));
  auto later = m;
  later.time++;
  EXPECT_NE(later.id(), m.id());
}

TEST(SwapBoardDecode, RefusesMalformedFieldsWithTheirTexts) {
  const Bytes good = signed_bytes(Network::Testnet, kind(good_offer()));
  // `at` is an offset into the signed record: with 11 bytes of header, the offer's direction sits
  // at 11 and its coin at 12.
  struct Case {
    const char* name;
    std::size_t at;
    uint8_t value;
    CodecError want;
  } cases[] = {
      {"version 0", 0, 0, CodecError::invalid("swap-board message version")},
      {"version 2", 0, 2, CodecError::invalid("swap-board message version")},
      {"network 0", 1, 0, CodecError::invalid("network")},
      {"network 4", 1, 4, CodecError::invalid("network")},
      {"kind 0", 2, 0, CodecError::invalid("swap-board message kind")},
      {"kind 7", 2, 7, CodecError::invalid("swap-board message kind")},
      {"direction 2", 11, 2, CodecError::invalid("offer direction")},
      {"coin 0", 12, 0, CodecError::invalid("offer coin")},
      {"coin 3", 12, 3, CodecError::invalid("offer coin")},
      // Kind 6 reads 8 bytes where an offer has many more.
      {"offer bytes read as a fee", 2, 6, CodecError::trailing_bytes()},
  };
  for (const auto& c : cases) {
    Bytes b = good;
    // No new signature is needed, since parsing fails before it is checked. With kind 6 the reader
    // takes 11 + 8 + 32 + 64 = 115 bytes and leaves 131 of the 246 over.
    b[c.at] = c.value;
    auto r = check(b, Network::Testnet, 0);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), (SwapBoardError{K::Malformed, c.want})) << c.name << ": " << r.error().text();
    EXPECT_EQ(r.error().text(), "the message is malformed: " + c.want.text());
  }
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_EQ(check(longer, Network::Testnet, 0).error(),
            (SwapBoardError{K::Malformed, CodecError::trailing_bytes()}));
  // The cuts fall before the version, before the time, between direction and coin, inside the
  // taker window and one byte short of the full signature.
  for (std::size_t cut :
       {std::size_t{0}, std::size_t{3}, std::size_t{12}, std::size_t{100}, good.size() - 1}) {
    Bytes shorter(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_EQ(check(shorter, Network::Testnet, 0).error(),
              (SwapBoardError{K::Malformed, CodecError::unexpected_end()}))
        << cut;
  }
}

TEST(SwapBoardDecode, OfferRules) {
  constexpr uint64_t kTop = (uint64_t{1} << 48) - 1;
  struct Case {
    const char* name;
    // A plain function pointer, so these lambdas can't capture; kTop and kNow are usable inside
    // them because they are constants.
    void (*change)(SwapOffer&);
    std::optional<K> want;
  } cases[] = {
      {"good", [](SwapOffer&) {}, std::nullopt},
      {"tlwk 0", [](SwapOffer& o) { o.tlwk_amount = 0; }, K::BadAmounts},
      {"tlwk 2^48", [](SwapOffer& o) { o.tlwk_amount = kTop + 1; }, K::BadAmounts},
      {"tlwk 2^48-1", [](SwapOffer& o) { o.tlwk_amount = kTop; }, std::nullopt},
      {"coin 0", [](SwapOffer& o) { o.coin_amount = 0; }, K::BadAmounts},
      {"coin 2^48", [](SwapOffer& o) { o.coin_amount = kTop + 1; }, K::BadAmounts},
      {"coin 2^48-1", [](SwapOffer& o) { o.coin_amount = kTop; }, std::nullopt},
      {"amounts before expiry",
       [](SwapOffer& o) {
         o.tlwk_amount = 0;
         o.expires = 0;
       },
       K::BadAmounts},
      {"expires at time", [](SwapOffer& o) { o.expires = kNow; }, K::OpenTooLong},
      {"expires before time", [](SwapOffer& o) { o.expires = kNow - 1; }, K::OpenTooLong},
      {"expires a week on", [](SwapOffer& o) { o.expires = kNow + 604'800; }, std::nullopt},
      {"expires a week and a second on", [](SwapOffer& o) { o.expires = kNow + 604'801; }, K::OpenTooLong},
      {"expiry before windows",
       [](SwapOffer& o) {
         o.expires = kNow;
         o.taker_window = 0;
       },
       K::OpenTooLong},
      // Maker gives TLWK for Bitcoin: maker blocks of 60 s, taker blocks of 600 s.
      {"btc taker 2", [](SwapOffer& o) { o.taker_window = 2; }, std::nullopt},
      {"btc taker 3", [](SwapOffer& o) { o.taker_window = 3; }, std::nullopt},
      {"btc taker 4", [](SwapOffer& o) { o.taker_window = 4; }, K::BadLockTimes},
      {"btc taker 0", [](SwapOffer& o) { o.taker_window = 0; }, K::BadLockTimes},
      {"maker 59", [](SwapOffer& o) { o.maker_window = 59; }, K::BadLockTimes},
      {"maker 4320", [](SwapOffer& o) { o.maker_window = 4320; }, std::nullopt},
      {"maker 4321", [](SwapOffer& o) { o.maker_window = 4321; }, K::BadLockTimes},
      {"maker u32 max",
       [](SwapOffer& o) {
         // Even these windows don't overflow: the maker's span is about 2.6 * 10^11 s, far above
         // the three days allowed.
         o.maker_window = UINT32_MAX;
         o.taker_window = UINT32_MAX;
       },
       K::BadLockTimes},
      // Maker gives Litecoin for TLWK: maker blocks of 150 s, taker blocks of 60 s.
      {"ltc maker 24 taker 30",
       [](SwapOffer& o) {
         o.maker_gives_tlwk = false;
         o.coin = SwapCoin::Litecoin;
         // 24 blocks of 150 s make 3,600 s, and 30 of 60 s make 1,800 s, exactly half.
         o.maker_window = 24;
         o.taker_window = 30;
       },
       std::nullopt},
      {"ltc maker 24 taker 31",
       [](SwapOffer& o) {
         o.maker_gives_tlwk = false;
         o.coin = SwapCoin::Litecoin;
         o.maker_window = 24;
         o.taker_window = 31;
       },
       K::BadLockTimes},
      {"ltc maker 23",
       [](SwapOffer& o) {
         o.maker_gives_tlwk = false;
         o.coin = SwapCoin::Litecoin;
         // 23 * 150 = 3,450 s, under the one-hour minimum.
         o.maker_window = 23;
         o.taker_window = 1;
       },
       K::BadLockTimes},
      // Maker gives Bitcoin for TLWK: maker blocks of 600 s.
      {"btc maker 6 taker 30",
       [](SwapOffer& o) {
         o.maker_gives_tlwk = false;
         // The coin stays Bitcoin from good_offer: 6 * 600 = 3,600 s against 30 * 60 = 1,800 s.
         o.maker_window = 6;
         o.taker_window = 30;
       },
       std::nullopt},
      {"btc maker 6 taker 31",
       [](SwapOffer& o) {
         o.maker_gives_tlwk = false;
         o.maker_window = 6;
         o.taker_window = 31;
       },
       K::BadLockTimes},
      {"btc maker 432",
       [](SwapOffer& o) {
         o.maker_gives_tlwk = false;
         // 432 * 600 = 259,200 s is the longest window; one block more makes 259,800 s. The taker
         // window of 1 now counts 60 s.
         o.maker_window = 432;
       },
       std::nullopt},
      {"btc maker 433",
       [](SwapOffer& o) {
         o.maker_gives_tlwk = false;
         o.maker_window = 433;
       },
       K::BadLockTimes},
      // Maker gives TLWK for Litecoin: taker blocks of 150 s.
      {"tlwk-ltc taker 12",
       [](SwapOffer& o) {
         o.coin = SwapCoin::Litecoin;
         // 12 * 150 = 1,800 s is half of the maker's hour; 13 blocks, doubled, come to 3,900 s.
         o.taker_window = 12;
       },
       std::nullopt},
      {"tlwk-ltc taker 13",
       [](SwapOffer& o) {
         o.coin = SwapCoin::Litecoin;
         o.taker_window = 13;
       },
       K::BadLockTimes},
  };
  for (const auto& c : cases) {
    SwapOffer o = good_offer();
    c.change(o);
    auto r = check(signed_bytes(Network::Testnet, kind(o)), Network::Testnet, 0);
    if (!c.want) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name << ": " << r.error().text();
    }
  }
}

TEST(SwapBoardDecode, OfferExpiryNearTheTopOfTime) {
  // time + one week would wrap: the bound saturates instead.
  SwapOffer o = good_offer(UINT64_MAX - 10);
  o.expires = UINT64_MAX;
  auto r = check(signed_bytes(Network::Testnet, kind(o), UINT64_MAX - 10), Network::Testnet, 0, UINT64_MAX);
  EXPECT_TRUE(r) << r.error().text();
}

TEST(SwapBoardDecode, PostingFee) {
  // The team key differs by network: this one is the team's on Regtest and an ordinary key on
  // Testnet and Mainnet.
  auto team = regtest_team();
  auto someone = room::SigningKey::from_seed(seed_of(3));
  // A fee of 0 is valid, and 100,000,000 is the highest; for a stranger's 100,000,001 the range is
  // reported before the author.
  struct Case {
    const char* name;
    Network net;
    uint64_t fee;
    bool by_team;
    std::optional<K> want;
  } cases[] = {
      {"team 100,000,000", Network::Regtest, 100'000'000, true, std::nullopt},
      {"team 0", Network::Regtest, 0, true, std::nullopt},
      {"team 100,000,001", Network::Regtest, 100'000'001, true, K::FeeOutOfRange},
      {"someone 100,000,001", Network::Regtest, 100'000'001, false, K::FeeOutOfRange},
      {"someone 1", Network::Regtest, 1, false, K::TeamOnly},
      {"regtest team key on testnet", Network::Testnet, 1, true, K::TeamOnly},
      {"mainnet", Network::Mainnet, 1, true, K::TeamOnly},
      {"mainnet someone", Network::Mainnet, 1, false, K::TeamOnly},
  };
  for (const auto& c : cases) {
    auto m =
        SwapBoardMessage::sign(c.net, SwapBoardKind{SwapPostingFee{c.fee}}, kNow, c.by_team ? team : someone);
    auto r = check(m.encode_signed(), c.net, 0);
    if (!c.want) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_TRUE(r->is_from_team());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().kind, *c.want) << c.name;
    }
  }
}

TEST(SwapBoardDecode, NetworkTimeAndSignature) {
  // Renew belongs in room 2, so the first check below differs from an accepted one in the network
  // alone.
  Bytes renew = signed_bytes(Network::Testnet, SwapBoardKind{SwapRenew{filled(8)}});
  EXPECT_EQ(check(renew, Network::Mainnet, 2).error(), SwapBoardError{K::OtherNetwork});
  // Network is checked before the room.
  EXPECT_EQ(check(renew, Network::Mainnet, 0).error(), SwapBoardError{K::OtherNetwork});

  // A message may be dated up to 3,600 s ahead of the reader's clock. The case at the top of 64
  // bits fails if now + 3600 is allowed to wrap, and a time equal to the minimum is still
  // accepted.
  struct Case {
    uint64_t time, now;
    std::optional<uint64_t> min;
    std::optional<K> want;
  } cases[] = {
      {kNow + 3600, kNow, std::nullopt, std::nullopt},
      {kNow + 3601, kNow, std::nullopt, K::FromFuture},
      {UINT64_MAX, UINT64_MAX - 1, std::nullopt, std::nullopt},
      {kNow, kNow, kNow, std::nullopt},
      {kNow, kNow, kNow + 1, K::TooOld},
  };
  for (const auto& c : cases) {
    Bytes b = signed_bytes(Network::Testnet, SwapBoardKind{SwapRenew{filled(8)}}, c.time);
    auto r = check(b, Network::Testnet, 2, c.now, c.min);
    if (!c.want) {
      EXPECT_TRUE(r) << c.time;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, *c.want) << c.time;
    }
  }
  // Time rules come before the offer's own rules.
  SwapOffer o = good_offer();
  // The amount is bad as well as the date, which is 3,601 s ahead; the date must be reported.
  o.tlwk_amount = 0;
  EXPECT_EQ(check(signed_bytes(Network::Testnet, kind(o), kNow + 3601), Network::Testnet, 0).error().kind,
            K::FromFuture);

  // In this 139-byte record the offsets hit the time, the id of the offer, the last byte of the
  // author key and the last byte of the signature. The change to the time is small, 4 s with the
  // low byte first, so the future rule doesn't refuse it sooner.
  for (std::size_t at : {std::size_t{3}, std::size_t{12}, renew.size() - 65, renew.size() - 1}) {
    Bytes b = renew;
    b[at] ^= 0x04;
    EXPECT_EQ(check(b, Network::Testnet, 2).error(), SwapBoardError{K::BadSignature}) << at;
  }
}

TEST(SwapBoardError, Texts) {
  // Number 1 is left out: it is Malformed, whose text depends on the codec error it carries.
  struct Case {
    uint32_t number;
    K kind;
    std::string_view text;
  } cases[] = {
      {0, K::TooLarge, "the message is too large"},
      {2, K::OtherNetwork, "the message is for another network"},
      {3, K::WrongRoom, "that kind of message doesn't belong in this room"},
      {4, K::TeamOnly, "only the Tallwick team sets the posting fee"},
      {5, K::FromFuture, "the message is dated in the future"},
      {6, K::TooOld, "the message is too old"},
      {7, K::BadAmounts, "an offer must say what it swaps: amounts above zero and not too large"},
      {8, K::OpenTooLong, "an offer can be open for at most a week"},
      {9, K::BadLockTimes, "the offer's lock times don't work"},
      {10, K::FeeOutOfRange, "that posting fee is out of range"},
      {11, K::BadSignature, "the signature doesn't hold"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwapBoardError{c.kind}.text(), c.text);
    EXPECT_EQ(error_number(SwapBoardError{c.kind}), c.number) << c.text;
  }
  EXPECT_EQ(error_number(SwapBoardError{K::BadSignature}), 11u);
}

}  // namespace
}  // namespace tallwick::wire
