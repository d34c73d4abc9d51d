// The peer message: one variant per kind 1 to 49, its payload bytes both
// ways with every bound the reader enforces, and the framing of a whole
// message. Only the header list of kind 34 depends on the peer's protocol.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/io.h"
#include "components/common/codec.h"
#include "components/consensus/model/attestation.h"
#include "components/consensus/model/block.h"
#include "components/consensus/model/block_body.h"
#include "components/consensus/model/tx.h"
#include "components/consensus/stake/stake.h"
#include "components/consensus/stake/vote.h"
#include "components/wire/chain_state.h"
#include "components/wire/frame.h"
#include "components/wire/peer_addr.h"

namespace tallwick::wire {

// Decoder bounds of the payload lists.
inline constexpr std::size_t kMaxLocator = 64;
inline constexpr std::size_t kMaxInventory = 64;
inline constexpr std::size_t kMaxTxInventory = 500;
// Equal to kMaxTxInventory, so one request has room for all 500 ids of a full TxInventory. If only
// this bound were lowered, the answer to a full inventory would have to be split over several
// requests.
inline constexpr std::size_t kMaxGetData = 500;
inline constexpr std::size_t kMaxHeaderList = 2'000;
inline constexpr std::size_t kMaxKeyedBlobs = 500;
inline constexpr std::size_t kMaxKeyedBlobData = 1'000'000;
inline constexpr std::size_t kMaxTailVotes = 5;
inline constexpr std::size_t kMaxIdList = 5'000;
inline constexpr std::size_t kMaxIdQuery = 500;
inline constexpr std::size_t kMaxEnvelope = 21'504;
inline constexpr std::size_t kMaxRelayFetch = 64;
inline constexpr std::size_t kMaxRelayItems = 500;
// This total limits a reply sooner than the item count does when envelopes are large. At 21,504
// bytes each, 24 envelopes take 516,096 bytes and fit, while a 25th would bring the sum to
// 537,600. A reply with the full 500 items leaves about 1,048 bytes for each envelope on average.
inline constexpr std::size_t kMaxRelayItemsBytes = 524'288;
inline constexpr std::size_t kMaxRelayDelete = 500;
// 31,250 entries times 32 bytes is exactly 1,000,000, the byte bound that follows, so look at both
// when changing either.
inline constexpr std::size_t kMaxTxPageEntries = 31'250;
inline constexpr std::size_t kMaxTxPageBytes = 1'000'000;
inline constexpr std::size_t kMaxTxEntryBranch = 32;
// Counted over both lists of a StakePage together: with 4,000 entries in the first, the second has
// room for 629.
inline constexpr std::size_t kStakePageBudget = 4'629;
inline constexpr std::size_t kMaxFinalityAttestations = 64;
inline constexpr std::size_t kMaxFinalityEvidence = 4;
inline constexpr std::size_t kMaxAddrs = 1'000;
inline constexpr std::size_t kMaxStatsVersion = 16;
// A count and not the largest code: results run from 0 to 9, and 10 is the first value out of
// range. A new result code needs this raised by one.
inline constexpr uint8_t kPostResultCount = 10;

// One transaction served to a light client with its place in the block.
struct TxEntry {
  uint64_t height = 0;
  consensus::Transaction tx;
  uint32_t index = 0;
  std::vector<Hash32> branch;

  void encode(Bytes& out) const;
  // Takes the reader by reference, so consecutive entries of one payload can be read through the
  // same reader. A failure comes back in the result, which must be checked before the entry is
  // used.
  static common::codec::CodecResult<TxEntry> decode(common::codec::Reader& r);
  bool operator==(const TxEntry&) const = default;
};

// An item of kind 14: an id, the item's kind and its bytes.
struct KeyedBlob {
  Hash32 id{};
  uint32_t kind = 0;
  Bytes data;
  bool operator==(const KeyedBlob&) const = default;
};

// Takes the fields apart from a KeyedBlob, so a caller that already holds the bytes elsewhere can
// encode them through the view without first copying them into a struct.
void encode_keyed_blob(Bytes& out, const Hash32& id, uint32_t kind, ByteView data);

// The variants of Message, one per kind, and the items inside them.
namespace msg {

struct Hello {
  // The number sent on the wire, fixed for each variant and unrelated to its position in
  // Message::Value. Being static, it takes no space in the object and no part in the comparison.
  static constexpr uint8_t kKind = 1;
  uint32_t version = 0;  // as older peers read it
  uint64_t height = 0;
  uint64_t nonce = 0;
  // Absent and 0 are different states, so test has_value() before reading the number. Treating a
  // missing role as 0 would turn a full node into a peer that announced role 0.
  std::optional<uint8_t> role;  // 0 or 1; absent for a full node
  bool operator==(const Hello&) const = default;
};
// Has no fields, so the kind alone is the whole statement and two such values compare equal.
struct HelloAck {
  static constexpr uint8_t kKind = 2;
  bool operator==(const HelloAck&) const = default;
};
struct Inventory {
  static constexpr uint8_t kKind = 3;
  // Encoding does not enforce the list bound. With 65 ids the sender sees no error from
  // encode_payload, but a reader holding to kMaxInventory refuses the payload, so longer lists
  // have to be sent in batches of 64.
  std::vector<Hash32> ids;
  bool operator==(const Inventory&) const = default;
};
struct TxInventory {
  static constexpr uint8_t kKind = 4;
  std::vector<Hash32> ids;
  bool operator==(const TxInventory&) const = default;
};
struct GetData {
  static constexpr uint8_t kKind = 5;
  std::vector<Hash32> ids;
  bool operator==(const GetData&) const = default;
};
struct Block {
  static constexpr uint8_t kKind = 6;
  // The namespace is required: inside this struct the plain name Block means the struct itself,
  // which cannot be its own member. Vote and Evidence qualify their members for the same reason.
  consensus::Block block;
  bool operator==(const Block&) const = default;
};
struct Tx {
  static constexpr uint8_t kKind = 7;
  consensus::Transaction tx;
  bool operator==(const Tx&) const = default;
};
struct Ping {
  static constexpr uint8_t kKind = 8;
  uint64_t nonce = 0;
  bool operator==(const Ping&) const = default;
};
// Same layout as Ping but a separate type, and that is what lets the variant tell them apart. A
// Ping and a Pong with the same nonce are never equal once held in a Message.
struct Pong {
  static constexpr uint8_t kKind = 9;
  uint64_t nonce = 0;
  bool operator==(const Pong&) const = default;
};
struct Vote {
  static constexpr uint8_t kKind = 10;
  consensus::Vote vote;
  bool operator==(const Vote&) const = default;
};
struct GetHeaderProofs {
  static constexpr uint8_t kKind = 11;
  std::vector<Hash32> locator;
  bool operator==(const GetHeaderProofs&) const = default;
};
struct HeaderProofs {
  static constexpr uint8_t kKind = 12;
  std::vector<consensus::HeaderWithProof> headers;
  bool operator==(const HeaderProofs&) const = default;
};
struct GetHeaders {
  static constexpr uint8_t kKind = 33;
  // Kinds 33 to 36 carry this number in both request and reply, so a reply can be matched to its
  // request. Kinds 11 and 12 have no such field.
  uint32_t request_id = 0;
  std::vector<Hash32> locator;
  bool operator==(const GetHeaders&) const = default;
};
// Each header with its proof hash; from a protocol-29 peer the hash is zero.
struct Headers {
  static constexpr uint8_t kKind = 34;
  uint32_t request_id = 0;
  // A zero proof hash in a list read from a protocol-29 peer means that none was sent, so do not
  // check it against a computed hash. For the same reason, a list built with real hashes does not
  // compare equal to itself after a round trip at protocol 29.
  std::vector<consensus::HeaderWithHash> headers;
  bool operator==(const Headers&) const = default;
};
struct GetProvenHeaders {
  static constexpr uint8_t kKind = 35;
  uint32_t request_id = 0;
  std::vector<Hash32> locator;
  bool operator==(const GetProvenHeaders&) const = default;
};
struct ProvenHeaders {
  static constexpr uint8_t kKind = 36;
  uint32_t request_id = 0;
  std::vector<consensus::HeaderWithProof> headers;
  bool operator==(const ProvenHeaders&) const = default;
};
struct TipNotice {
  static constexpr uint8_t kKind = 37;
  Hash32 tip{};
  uint64_t finality = 0;
  bool operator==(const TipNotice&) const = default;
};
struct FinalityVote {
  static constexpr uint8_t kKind = 38;
  consensus::Attestation attestation;
  BlsKey48 key{};
  bool operator==(const FinalityVote&) const = default;
};
struct Evidence {
  // Kind 41 stands before 39 and 40 both here and in Message::Value. Its variant index is 18, so
  // neither number can be worked out from the other by a fixed offset.
  static constexpr uint8_t kKind = 41;
  consensus::Evidence evidence;
  bool operator==(const Evidence&) const = default;
};
struct GetFinality {
  static constexpr uint8_t kKind = 39;
  Hash32 block_id{};
  bool operator==(const GetFinality&) const = default;
};
struct Finality {
  static constexpr uint8_t kKind = 40;
  Hash32 block_id{};
  std::vector<consensus::Attestation> attestations;
  std::vector<consensus::Evidence> evidence;
  bool operator==(const Finality&) const = default;
};
struct GetExtensions {
  static constexpr uint8_t kKind = 13;
  uint64_t start_height = 0;
  uint32_t count = 0;
  bool operator==(const GetExtensions&) const = default;
};
struct Extensions {
  static constexpr uint8_t kKind = 14;
  uint64_t start_height = 0;
  // The items have no height of their own. The message gives only the starting height, once for
  // the whole list.
  std::vector<KeyedBlob> items;
  bool operator==(const Extensions&) const = default;
};
struct GetTail {
  static constexpr uint8_t kKind = 15;
  Hash32 block_id{};
  bool operator==(const GetTail&) const = default;
};
struct Tail {
  static constexpr uint8_t kKind = 16;
  Hash32 block_id{};
  std::vector<consensus::Vote> votes;
  consensus::BlockTail tail;
  bool flag = false;
  bool operator==(const Tail&) const = default;
};
struct GetTxPage {
  static constexpr uint8_t kKind = 29;
  Hash32 block_id{};
  uint32_t page = 0;
  bool operator==(const GetTxPage&) const = default;
};
struct TxPage {
  static constexpr uint8_t kKind = 30;
  // Block id and page number repeat those of GetTxPage, which lets a reply be matched although
  // neither message has a request id.
  Hash32 block_id{};
  uint32_t page = 0;
  // The message holds no page count, so this flag is what tells a client to stop asking for
  // further pages.
  bool last = false;
  Hash32 reference{};
  // Limited both by number of entries and by bytes, so a page of large transactions ends well
  // before 31,250 entries.
  std::vector<TxEntry> entries;
  bool operator==(const TxPage&) const = default;
};
struct GetStakePage {
  static constexpr uint8_t kKind = 31;
  Hash32 stake_root{};
  uint32_t page = 0;
  bool operator==(const GetStakePage&) const = default;
};
// The two stake lists share one budget of entries.
struct StakePage {
  static constexpr uint8_t kKind = 32;
  Hash32 stake_root{};
  uint32_t page = 0;
  bool flag = false;
  std::vector<consensus::StakeEntry> first;
  std::vector<consensus::StakeEntry> second;
  DelegationState delegation;
  FfgSets ffg;
  bool operator==(const StakePage&) const = default;
};
struct GetAddr {
  static constexpr uint8_t kKind = 44;
  bool operator==(const GetAddr&) const = default;
};
struct Addr {
  static constexpr uint8_t kKind = 45;
  std::vector<PeerAddr> addrs;
  bool operator==(const Addr&) const = default;
};
struct ListenPort {
  static constexpr uint8_t kKind = 46;
  uint16_t port = 0;
  bool operator==(const ListenPort&) const = default;
};
struct StatsToken {
  static constexpr uint8_t kKind = 47;
  ByteArray<16> token{};
  // Raw bytes with a length and no terminator. Nothing in the type makes them printable, so check
  // them before showing or logging them as text.
  Bytes version;  // the sender's version text
  bool operator==(const StatsToken&) const = default;
};
struct CheckReachable {
  static constexpr uint8_t kKind = 48;
  uint16_t port = 0;
  bool operator==(const CheckReachable&) const = default;
};
struct ReachableReply {
  static constexpr uint8_t kKind = 49;
  bool reachable = false;
  bool operator==(const ReachableReply&) const = default;
};
struct GetChainState {
  static constexpr uint8_t kKind = 42;
  Hash32 stake_root{};
  bool operator==(const GetChainState&) const = default;
};
struct ChainState {
  static constexpr uint8_t kKind = 43;
  Hash32 stake_root{};
  // The wire prefix is needed because plain ChainState here names the enclosing struct. An empty
  // optional is distinct from a default-constructed state, so test it before use.
  std::optional<wire::ChainState> state;
  bool operator==(const ChainState&) const = default;
};
struct GetIdList {
  static constexpr uint8_t kKind = 17;
  bool operator==(const GetIdList&) const = default;
};
struct IdList {
  static constexpr uint8_t kKind = 18;
  std::vector<Hash32> ids;
  bool operator==(const IdList&) const = default;
};
struct IdQuery {
  static constexpr uint8_t kKind = 19;
  // An IdList at its limit of 5,000 ids takes ten of these queries at 500 each.
  std::vector<Hash32> ids;
  bool operator==(const IdQuery&) const = default;
};
struct GetStatus {
  static constexpr uint8_t kKind = 20;
  bool operator==(const GetStatus&) const = default;
};
struct Status {
  static constexpr uint8_t kKind = 21;
  Hash32 tip{};
  std::array<uint64_t, 5> values{};
  bool flag = false;
  // The pair ties the two numbers together: either both are there or neither is. Adding a field
  // after this one needs care, since nothing is written here when it is absent.
  std::optional<std::pair<uint64_t, uint64_t>> extra;  // written only when present
  bool operator==(const Status&) const = default;
};
struct GetRelayInfo {
  static constexpr uint8_t kKind = 22;
  bool operator==(const GetRelayInfo&) const = default;
};
// Has no kKind and is not an alternative of Message::Value. It travels only inside RelayInfo,
// which can also be sent without it.
struct RelayInfoBody {
  Hash32 relay_key{};
  Hash32 connection_hash{};
  uint8_t stamp_bits = 0;
  uint32_t max_envelope = 0;
  uint64_t setting = 0;
  bool operator==(const RelayInfoBody&) const = default;
};
struct RelayInfo {
  static constexpr uint8_t kKind = 23;
  std::optional<RelayInfoBody> info;
  bool operator==(const RelayInfo&) const = default;
};
struct RelayPost {
  static constexpr uint8_t kKind = 24;
  Hash32 mailbox{};
  Bytes envelope;
  uint64_t stamp = 0;
  bool operator==(const RelayPost&) const = default;
};
struct PostResult {
  static constexpr uint8_t kKind = 25;
  Hash32 mailbox{};
  Hash32 envelope_hash{};
  uint8_t result = 0;  // below 10
  bool operator==(const PostResult&) const = default;
};
struct MailboxAuth {
  Hash32 mailbox{};
  Sig64 signature{};
  bool operator==(const MailboxAuth&) const = default;
};
struct RelayFetch {
  static constexpr uint8_t kKind = 26;
  // Each mailbox brings its own signature, so one fetch can cover several mailboxes with different
  // keys. The single after value applies to the request as a whole.
  std::vector<MailboxAuth> mailboxes;
  uint64_t after = 0;
  bool operator==(const RelayFetch&) const = default;
};
struct RelayItem {
  Hash32 mailbox{};
  uint64_t sequence = 0;
  uint64_t received = 0;
  Bytes envelope;
  bool operator==(const RelayItem&) const = default;
};
// The envelopes together stay within 524,288 bytes.
struct RelayItems {
  static constexpr uint8_t kKind = 27;
  std::vector<RelayItem> items;
  bool flag = false;
  bool operator==(const RelayItems&) const = default;
};
struct RelayDelete {
  static constexpr uint8_t kKind = 28;
  Hash32 mailbox{};
  Sig64 signature{};
  // One mailbox and one signature stand for the whole list, so hashes from different mailboxes
  // need separate messages.
  std::vector<Hash32> hashes;
  bool operator==(const RelayDelete&) const = default;
};

}  // namespace msg

// Wraps one payload variant and converts it to and from bytes. The aliases let callers write
// Message::Ping without naming the msg namespace. Three of them, RelayInfoBody, MailboxAuth and
// RelayItem, are parts of other payloads and cannot be held in value themselves.
struct Message {
  using Hello = msg::Hello;
  using HelloAck = msg::HelloAck;
  using Inventory = msg::Inventory;
  using TxInventory = msg::TxInventory;
  using GetData = msg::GetData;
  using Block = msg::Block;
  using Tx = msg::Tx;
  using Ping = msg::Ping;
  using Pong = msg::Pong;
  using Vote = msg::Vote;
  using GetHeaderProofs = msg::GetHeaderProofs;
  using HeaderProofs = msg::HeaderProofs;
  using GetHeaders = msg::GetHeaders;
  using Headers = msg::Headers;
  using GetProvenHeaders = msg::GetProvenHeaders;
  using ProvenHeaders = msg::ProvenHeaders;
  using TipNotice = msg::TipNotice;
  using FinalityVote = msg::FinalityVote;
  using Evidence = msg::Evidence;
  using GetFinality = msg::GetFinality;
  using Finality = msg::Finality;
  using GetExtensions = msg::GetExtensions;
  using Extensions = msg::Extensions;
  using GetTail = msg::GetTail;
  using Tail = msg::Tail;
  using GetTxPage = msg::GetTxPage;
  using TxPage = msg::TxPage;
  using GetStakePage = msg::GetStakePage;
  using StakePage = msg::StakePage;
  using GetAddr = msg::GetAddr;
  using Addr = msg::Addr;
  using ListenPort = msg::ListenPort;
  using StatsToken = msg::StatsToken;
  using CheckReachable = msg::CheckReachable;
  using ReachableReply = msg::ReachableReply;
  using GetChainState = msg::GetChainState;
  using ChainState = msg::ChainState;
  using GetIdList = msg::GetIdList;
  using IdList = msg::IdList;
  using IdQuery = msg::IdQuery;
  using GetStatus = msg::GetStatus;
  using Status = msg::Status;
  using GetRelayInfo = msg::GetRelayInfo;
  using RelayInfoBody = msg::RelayInfoBody;
  using RelayInfo = msg::RelayInfo;
  using RelayPost = msg::RelayPost;
  using PostResult = msg::PostResult;
  using MailboxAuth = msg::MailboxAuth;
  using RelayFetch = msg::RelayFetch;
  using RelayItem = msg::RelayItem;
  using RelayItems = msg::RelayItems;
  using RelayDelete = msg::RelayDelete;

  // Declaration order: kinds 1 to 12, 33 to 38, 41, 39, 40, 13 to 16,
  // 29 to 32, 44 to 49, 42, 43, 17 to 28.
  using Value =
      std::variant<Hello, HelloAck, Inventory, TxInventory, GetData, Block, Tx, Ping, Pong, Vote,
                   GetHeaderProofs, HeaderProofs, GetHeaders, Headers, GetProvenHeaders, ProvenHeaders,
                   TipNotice, FinalityVote, Evidence, GetFinality, Finality, GetExtensions, Extensions,
                   GetTail, Tail, GetTxPage, TxPage, GetStakePage, StakePage, GetAddr, Addr, ListenPort,
                   StatsToken, CheckReachable, ReachableReply, GetChainState, ChainState, GetIdList, IdList,
                   IdQuery, GetStatus, Status, GetRelayInfo, RelayInfo, RelayPost, PostResult, RelayFetch,
                   RelayItems, RelayDelete>;

  Value value;

  // Yields a Hello with zero fields, since a variant starts with its first alternative. There is
  // no empty message, and a default one has kind 1. Putting another type first in Value would
  // change that.
  Message() = default;
  // Left implicit so that a payload can be passed where a Message is expected, as in Message m =
  // Pong{7}. The first condition keeps copies out: for a non-const Message this template would
  // otherwise match better than the copy constructor. The second makes unsuitable types fail at
  // overload resolution instead of inside the initializer.
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, Message> && std::is_constructible_v<Value, T&&>)
      Message(T&& v)
      : value(std::forward<T>(v)) {}

  // The kind byte of the variant.
  uint8_t kind() const;
  // Null when the message holds another variant, so callers can test and use the result in one
  // step. The pointer refers into this message and dies with it or when value changes to another
  // alternative. T has to be one of the alternatives of Value, otherwise the call does not
  // compile.
  template <class T>
  const T* get() const {
    return std::get_if<T>(&value);
  }

  // Cannot fail; bounds are the reader's.
  Bytes encode_payload(uint32_t protocol) const;
  // UnknownCommand for a kind outside 1 to 49, else Malformed with the codec
  // error (TrailingBytes for bytes after the last field).
  static WireResult<Message> decode_payload(uint8_t kind, ByteView payload, uint32_t protocol);

  // The whole frame. Unsupported for a format-5 header to a peer below 30,
  // TooLarge for a payload over its kind's cap.
  WireResult<Bytes> encode_for_protocol(uint32_t magic, uint32_t protocol) const;
  // Fits only peers that speak our own PROTOCOL_VERSION. For an older peer use encode_for_protocol
  // with its version, because the bytes of kind 34 depend on it and a format-5 header may have to
  // be refused.
  WireResult<Bytes> encode(uint32_t magic) const { return encode_for_protocol(magic, PROTOCOL_VERSION); }
  uint64_t payload_len() const;

  // Equal means the same variant with equal fields. The protocol plays no part, as a Message does
  // not record which one it was decoded for.
  bool operator==(const Message&) const = default;
};

inline constexpr std::size_t kMessageKinds = std::variant_size_v<Message::Value>;
// Stops the build when an alternative is added or removed, as a reminder to update the table
// below. It checks the count only, not the order: entry i must be the kKind of alternative i, so
// index 12, GetHeaders, holds 33. A table left one entry short still compiles and ends in a 0,
// which is no valid kind.
static_assert(kMessageKinds == 49);

// The kind byte of each variant, in variant order.
inline constexpr std::array<uint8_t, kMessageKinds> kKindOfVariant = {
    1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,  //
    33, 34, 35, 36, 37, 38, 41, 39, 40,              //
    13, 14, 15, 16, 29, 30, 31, 32,                  //
    44, 45, 46, 47, 48, 49, 42, 43,                  //
    17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28};

// Reads one frame and decodes its payload for the peer's protocol.
WireResult<Message> read_message(ReadStream& s, uint32_t magic, uint64_t limit, uint32_t protocol);

}  // namespace tallwick::wire
