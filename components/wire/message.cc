/*
 * Encodes and decodes the payloads of the peer messages and joins them to the frame layer. Each
 * variant type has a put and a get that must handle the same fields in the same order.
 * encode_payload reaches put through std::visit; decode_payload finds the type by its kind byte
 * and calls get. The protocol is passed to each of them, but only Headers changes its layout with
 * it. Limits on counts and sizes are applied while reading, and a payload must be consumed to its
 * last byte.
 */
#include "components/wire/message.h"

namespace tallwick::wire {

namespace codec = common::codec;
using codec::CodecError;
using codec::CodecResult;
using codec::Reader;
using M = Message;

namespace {

// The table and each variant's own kind agree, and every kind appears once.
template <std::size_t... I>
constexpr bool kinds_match(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, M::Value>::kKind == kKindOfVariant[I]) && ...);
}
// decode_kind stops at the first type with a matching kind, so of two types with the same kind the
// second could never be decoded. The array has 256 places so that any uint8_t is a valid index.
constexpr bool kinds_unique() {
  std::array<bool, 256> seen{};
  for (uint8_t k : kKindOfVariant) {
    if (k < kFirstKind || k > kLastKind || seen[k]) return false;
    seen[k] = true;
  }
  return true;
}
static_assert(kinds_match(std::make_index_sequence<kMessageKinds>{}));
static_assert(kinds_unique());

using Ok = CodecResult<void>;

// ---- primitives ----

CodecResult<std::vector<Hash32>> read_ids(Reader& r, std::size_t max) {
  // The cap goes in with the length, so the count is settled before any id is read.
  std::size_t n = TW_TRY(codec::read_len(r, max));
  return codec::read_hashes(r, n);
}

void write_ids(Bytes& out, const std::vector<Hash32>& ids) {
  codec::write_vec(out, ids, [](Bytes& o, const Hash32& h) { codec::write_array(o, h); });
}

CodecResult<uint16_t> read_u16be(Reader& r) {
  auto b = TW_TRY(codec::read_array<2>(r));
  // Ports travel high byte first, unlike the little-endian length in the frame header: bytes 4b 85
  // give 0x4b00 | 0x85, which is 19333.
  return static_cast<uint16_t>(uint16_t(b[0]) << 8 | b[1]);
}

void write_u16be(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

CodecResult<bool> read_flag(Reader& r) { return codec::read_flag(r, "flag"); }
void write_flag(Bytes& out, bool v) { codec::write_u8(out, v ? 1 : 0); }

// Records from other modules that encode themselves.
template <class T>
void write_records(Bytes& out, const std::vector<T>& items) {
  codec::write_vec(out, items, [](Bytes& o, const T& v) { v.encode(o); });
}

// ---- one encoder and one reader per variant ----

void put(Bytes& o, const M::Hello& m, uint32_t) {
  codec::write_u32(o, m.version);
  codec::write_u64(o, m.height);
  codec::write_u64(o, m.nonce);
  // The byte is the role plus one, which frees 0 for a sender that states none: no role gives 0,
  // role 0 gives 1 and role 1 gives 2.
  codec::write_u8(o, m.role ? static_cast<uint8_t>(*m.role + 1) : 0);
}
Ok get(Reader& r, M::Hello& m, uint32_t) {
  m.version = TW_TRY(codec::read_u32(r));
  m.height = TW_TRY(codec::read_u64(r));
  m.nonce = TW_TRY(codec::read_u64(r));
  uint8_t role = TW_TRY(codec::read_u8(r));
  // 2 stands for role 1, the highest there is. peer_role takes any non-zero role for a relay
  // client, so an unknown value must be stopped here.
  if (role > 2) return fail(CodecError::invalid("client role"));
  // For 0 the field stays empty, which is how peer_role recognises a node.
  if (role != 0) m.role = static_cast<uint8_t>(role - 1);
  return {};
}

// Kinds with an empty payload.
template <class T>
requires std::is_empty_v<T>
void put(Bytes&, const T&, uint32_t) {}
// Reads nothing, so a payload sent with such a kind is still there afterwards and decode_payload
// refuses it as trailing bytes.
template <class T>
requires std::is_empty_v<T> Ok get(Reader&, T&, uint32_t) { return {}; }

// Defines both directions from one field name, so they can't come to differ. The cap is applied
// only by get; put writes the list as it is.
#define TW_ID_LIST(Type, field, max)                                        \
  void put(Bytes& o, const M::Type& m, uint32_t) { write_ids(o, m.field); } \
  Ok get(Reader& r, M::Type& m, uint32_t) {                                 \
    m.field = TW_TRY(read_ids(r, max));                                     \
    return {};                                                              \
  }
TW_ID_LIST(Inventory, ids, kMaxInventory)
TW_ID_LIST(TxInventory, ids, kMaxTxInventory)
TW_ID_LIST(GetData, ids, kMaxGetData)
TW_ID_LIST(GetHeaderProofs, locator, kMaxLocator)
TW_ID_LIST(IdList, ids, kMaxIdList)
TW_ID_LIST(IdQuery, ids, kMaxIdQuery)
#undef TW_ID_LIST

void put(Bytes& o, const M::Block& m, uint32_t) { m.block.encode(o); }
Ok get(Reader& r, M::Block& m, uint32_t) {
  m.block = TW_TRY(consensus::Block::decode(r));
  return {};
}

void put(Bytes& o, const M::Tx& m, uint32_t) { m.tx.encode(o); }
Ok get(Reader& r, M::Tx& m, uint32_t) {
  m.tx = TW_TRY(consensus::Transaction::decode(r));
  return {};
}

void put(Bytes& o, const M::Ping& m, uint32_t) { codec::write_u64(o, m.nonce); }
Ok get(Reader& r, M::Ping& m, uint32_t) {
  m.nonce = TW_TRY(codec::read_u64(r));
  return {};
}
void put(Bytes& o, const M::Pong& m, uint32_t) { codec::write_u64(o, m.nonce); }
Ok get(Reader& r, M::Pong& m, uint32_t) {
  m.nonce = TW_TRY(codec::read_u64(r));
  return {};
}

void put(Bytes& o, const M::Vote& m, uint32_t) { m.vote.encode(o); }
Ok get(Reader& r, M::Vote& m, uint32_t) {
  m.vote = TW_TRY(consensus::Vote::decode(r));
  return {};
}

void put(Bytes& o, const M::HeaderProofs& m, uint32_t) { write_records(o, m.headers); }
Ok get(Reader& r, M::HeaderProofs& m, uint32_t) {
  m.headers = TW_TRY(codec::read_vec(r, kMaxHeaderList, consensus::HeaderWithProof::decode));
  return {};
}

// The request id comes before the locator, in the place where Headers and ProvenHeaders carry
// theirs. GetHeaderProofs has a locator without an id and so uses the plain list above.
#define TW_LOCATOR(Type)                           \
  void put(Bytes& o, const M::Type& m, uint32_t) { \
    codec::write_u32(o, m.request_id);             \
    write_ids(o, m.locator);                       \
  }                                                \
  Ok get(Reader& r, M::Type& m, uint32_t) {        \
    m.request_id = TW_TRY(codec::read_u32(r));     \
    m.locator = TW_TRY(read_ids(r, kMaxLocator));  \
    return {};                                     \
  }
TW_LOCATOR(GetHeaders)
TW_LOCATOR(GetProvenHeaders)
#undef TW_LOCATOR

// A peer below 30 knows headers without their proof hash.
void put(Bytes& o, const M::Headers& m, uint32_t protocol) {
  codec::write_u32(o, m.request_id);
  // From protocol 30 on the records encode themselves, hash included. Below that the lambda
  // further down writes the bare header and drops the hash.
  if (protocol >= kFirstFormat5Protocol) {
    write_records(o, m.headers);
    return;
  }
  // Writes headers of any format without complaint, so format-5 headers must have been turned away
  // before; encode_for_protocol does that.
  codec::write_vec(o, m.headers,
                   [](Bytes& out, const consensus::HeaderWithHash& h) { h.header.encode(out); });
}
// The protocol must be the one the sender encoded for, because nothing in the payload tells which
// of the two record layouts follows the request id.
Ok get(Reader& r, M::Headers& m, uint32_t protocol) {
  m.request_id = TW_TRY(codec::read_u32(r));
  if (protocol >= kFirstFormat5Protocol) {
    m.headers = TW_TRY(codec::read_vec(r, kMaxHeaderList, consensus::HeaderWithHash::decode));
    return {};
  }
  m.headers =
      TW_TRY(codec::read_vec(r, kMaxHeaderList, [](Reader& in) -> CodecResult<consensus::HeaderWithHash> {
        // Only the header part is filled from the wire; the old layout has no bytes for the hash.
        consensus::HeaderWithHash h;
        h.header = TW_TRY(consensus::BlockHeader::decode(in));
        // Mirrors the sender's check in encode_for_protocol: a format-5 header has no place in the
        // old layout, and one such header fails the whole message.
        if (h.header.format() >= consensus::kProofCommittingFormat)
          return fail(CodecError::invalid("a format-5 header from protocol 29"));
        return h;
      }));
  return {};
}

void put(Bytes& o, const M::ProvenHeaders& m, uint32_t) {
  codec::write_u32(o, m.request_id);
  write_records(o, m.headers);
}
Ok get(Reader& r, M::ProvenHeaders& m, uint32_t) {
  m.request_id = TW_TRY(codec::read_u32(r));
  m.headers = TW_TRY(codec::read_vec(r, kMaxHeaderList, consensus::HeaderWithProof::decode));
  return {};
}

void put(Bytes& o, const M::TipNotice& m, uint32_t) {
  codec::write_array(o, m.tip);
  codec::write_u64(o, m.finality);
}
Ok get(Reader& r, M::TipNotice& m, uint32_t) {
  m.tip = TW_TRY(codec::read_array<32>(r));
  m.finality = TW_TRY(codec::read_u64(r));
  return {};
}

void put(Bytes& o, const M::FinalityVote& m, uint32_t) {
  m.attestation.encode(o);
  codec::write_array(o, m.key);
}
Ok get(Reader& r, M::FinalityVote& m, uint32_t) {
  m.attestation = TW_TRY(consensus::Attestation::decode(r));
  m.key = TW_TRY(codec::read_array<48>(r));
  return {};
}

void put(Bytes& o, const M::Evidence& m, uint32_t) { m.evidence.encode(o); }
Ok get(Reader& r, M::Evidence& m, uint32_t) {
  m.evidence = TW_TRY(consensus::Evidence::decode(r));
  return {};
}

// Kinds whose payload is one block id.
#define TW_BLOCK_ID(Type)                                                               \
  void put(Bytes& o, const M::Type& m, uint32_t) { codec::write_array(o, m.block_id); } \
  Ok get(Reader& r, M::Type& m, uint32_t) {                                             \
    m.block_id = TW_TRY(codec::read_array<32>(r));                                      \
    return {};                                                                          \
  }
TW_BLOCK_ID(GetFinality)
TW_BLOCK_ID(GetTail)
#undef TW_BLOCK_ID

// Kind 42 asks by the stake root of a block.
void put(Bytes& o, const M::GetChainState& m, uint32_t) { codec::write_array(o, m.stake_root); }
Ok get(Reader& r, M::GetChainState& m, uint32_t) {
  m.stake_root = TW_TRY(codec::read_array<32>(r));
  return {};
}

void put(Bytes& o, const M::Finality& m, uint32_t) {
  codec::write_array(o, m.block_id);
  write_records(o, m.attestations);
  write_records(o, m.evidence);
}
Ok get(Reader& r, M::Finality& m, uint32_t) {
  m.block_id = TW_TRY(codec::read_array<32>(r));
  // The two lists have separate caps, so a full list of attestations takes no room from the
  // evidence.
  m.attestations = TW_TRY(codec::read_vec(r, kMaxFinalityAttestations, consensus::Attestation::decode));
  m.evidence = TW_TRY(codec::read_vec(r, kMaxFinalityEvidence, consensus::Evidence::decode));
  return {};
}

void put(Bytes& o, const M::GetExtensions& m, uint32_t) {
  codec::write_u64(o, m.start_height);
  codec::write_u32(o, m.count);
}
// No range is checked here: after decoding, count can be any u32, 0 included.
Ok get(Reader& r, M::GetExtensions& m, uint32_t) {
  m.start_height = TW_TRY(codec::read_u64(r));
  m.count = TW_TRY(codec::read_u32(r));
  return {};
}

void put(Bytes& o, const M::Extensions& m, uint32_t) {
  codec::write_u64(o, m.start_height);
  // Goes through the shared encode_keyed_blob, whose order of id, kind and length-prefixed data
  // the lambda in get has to follow.
  codec::write_vec(o, m.items,
                   [](Bytes& out, const KeyedBlob& b) { encode_keyed_blob(out, b.id, b.kind, b.data); });
}
Ok get(Reader& r, M::Extensions& m, uint32_t) {
  m.start_height = TW_TRY(codec::read_u64(r));
  m.items = TW_TRY(codec::read_vec(r, kMaxKeyedBlobs, [](Reader& in) -> CodecResult<KeyedBlob> {
    KeyedBlob b;
    b.id = TW_TRY(codec::read_array<32>(in));
    b.kind = TW_TRY(codec::read_u32(in));
    b.data = TW_TRY(codec::read_bytes(in, kMaxKeyedBlobData));
    return b;
  }));
  return {};
}

void put(Bytes& o, const M::Tail& m, uint32_t) {
  codec::write_array(o, m.block_id);
  write_records(o, m.votes);
  m.tail.encode(o);
  write_flag(o, m.flag);
}
Ok get(Reader& r, M::Tail& m, uint32_t) {
  m.block_id = TW_TRY(codec::read_array<32>(r));
  m.votes = TW_TRY(codec::read_vec(r, kMaxTailVotes, consensus::Vote::decode));
  m.tail = TW_TRY(consensus::BlockTail::decode(r));
  m.flag = TW_TRY(read_flag(r));
  return {};
}

// Kinds that ask for one page of a block.
#define TW_PAGE_REQUEST(Type)                      \
  void put(Bytes& o, const M::Type& m, uint32_t) { \
    codec::write_array(o, m.block_id);             \
    codec::write_u32(o, m.page);                   \
  }                                                \
  Ok get(Reader& r, M::Type& m, uint32_t) {        \
    m.block_id = TW_TRY(codec::read_array<32>(r)); \
    m.page = TW_TRY(codec::read_u32(r));           \
    return {};                                     \
  }
TW_PAGE_REQUEST(GetTxPage)
#undef TW_PAGE_REQUEST

// Stake pages are keyed by the stake root, not the block id.
void put(Bytes& o, const M::GetStakePage& m, uint32_t) {
  codec::write_array(o, m.stake_root);
  codec::write_u32(o, m.page);
}
Ok get(Reader& r, M::GetStakePage& m, uint32_t) {
  m.stake_root = TW_TRY(codec::read_array<32>(r));
  m.page = TW_TRY(codec::read_u32(r));
  return {};
}

void put(Bytes& o, const M::TxPage& m, uint32_t) {
  codec::write_array(o, m.block_id);
  codec::write_u32(o, m.page);
  write_flag(o, m.last);
  codec::write_array(o, m.reference);
  write_records(o, m.entries);
}
Ok get(Reader& r, M::TxPage& m, uint32_t) {
  m.block_id = TW_TRY(codec::read_array<32>(r));
  m.page = TW_TRY(codec::read_u32(r));
  m.last = TW_TRY(read_flag(r));
  m.reference = TW_TRY(codec::read_array<32>(r));
  // Entries decode to their exact bytes, so what they consumed is their encoded length.
  uint64_t bytes = 0;
  m.entries = TW_TRY(codec::read_vec(r, kMaxTxPageEntries, [&bytes](Reader& in) {
    // The fall in remaining() is the entry's size: 500 bytes left before and 380 after count as
    // 120.
    const std::size_t before = in.remaining();
    auto e = TxEntry::decode(in);
    // Also runs when the entry failed to decode, which does no harm: the error leaves through
    // TW_TRY before the total is used.
    bytes += before - in.remaining();
    return e;
  }));
  // A second limit beside the number of entries, since a few large entries can exceed the page
  // size on their own. A total equal to the limit passes.
  if (bytes > kMaxTxPageBytes) return fail(CodecError::invalid("page too large"));
  return {};
}

void put(Bytes& o, const M::StakePage& m, uint32_t) {
  codec::write_array(o, m.stake_root);
  codec::write_u32(o, m.page);
  write_flag(o, m.flag);
  codec::write_vec(o, m.first, consensus::StakeSet::encode_stake);
  codec::write_vec(o, m.second, consensus::StakeSet::encode_stake);
  m.delegation.encode(o);
  m.ffg.encode(o);
}
Ok get(Reader& r, M::StakePage& m, uint32_t) {
  m.stake_root = TW_TRY(codec::read_array<32>(r));
  m.page = TW_TRY(codec::read_u32(r));
  m.flag = TW_TRY(read_flag(r));
  m.first = TW_TRY(codec::read_vec(r, kStakePageBudget, consensus::StakeSet::decode_stake));
  // Both lists share one budget: with 10 entries in first, second may hold kStakePageBudget - 10,
  // and with first full it must be empty. The subtraction can't wrap, because first was read with
  // the whole budget as its cap.
  m.second = TW_TRY(codec::read_vec(r, kStakePageBudget - m.first.size(), consensus::StakeSet::decode_stake));
  m.delegation = TW_TRY(DelegationState::decode(r));
  m.ffg = TW_TRY(FfgSets::decode(r));
  return {};
}

void put(Bytes& o, const M::Addr& m, uint32_t) { codec::write_vec(o, m.addrs, write_socket_addr); }
Ok get(Reader& r, M::Addr& m, uint32_t) {
  m.addrs = TW_TRY(codec::read_vec(r, kMaxAddrs, PeerAddr::decode));
  return {};
}

void put(Bytes& o, const M::ListenPort& m, uint32_t) { write_u16be(o, m.port); }
// Any port passes, 0 included.
Ok get(Reader& r, M::ListenPort& m, uint32_t) {
  m.port = TW_TRY(read_u16be(r));
  return {};
}
void put(Bytes& o, const M::CheckReachable& m, uint32_t) { write_u16be(o, m.port); }
Ok get(Reader& r, M::CheckReachable& m, uint32_t) {
  m.port = TW_TRY(read_u16be(r));
  return {};
}

void put(Bytes& o, const M::StatsToken& m, uint32_t) {
  codec::write_array(o, m.token);
  codec::write_bytes(o, m.version);
}
Ok get(Reader& r, M::StatsToken& m, uint32_t) {
  m.token = TW_TRY(codec::read_array<16>(r));
  // The token has a fixed size and no length, while the version carries its length and is capped
  // at kMaxStatsVersion.
  m.version = TW_TRY(codec::read_bytes(r, kMaxStatsVersion));
  return {};
}

void put(Bytes& o, const M::ReachableReply& m, uint32_t) { write_flag(o, m.reachable); }
Ok get(Reader& r, M::ReachableReply& m, uint32_t) {
  m.reachable = TW_TRY(read_flag(r));
  return {};
}

void put(Bytes& o, const M::ChainState& m, uint32_t) {
  codec::write_array(o, m.stake_root);
  // The flag tells the reader whether a state follows. Without one the payload ends here, at 32 +
  // 1 = 33 bytes.
  write_flag(o, m.state.has_value());
  if (m.state) m.state->encode(o);
}
Ok get(Reader& r, M::ChainState& m, uint32_t) {
  m.stake_root = TW_TRY(codec::read_array<32>(r));
  // With the flag clear, m.state stays empty, and state bytes sent all the same are refused later
  // as trailing.
  if (TW_TRY(read_flag(r))) m.state = TW_TRY(wire::ChainState::decode(r));
  return {};
}

void put(Bytes& o, const M::Status& m, uint32_t) {
  codec::write_array(o, m.tip);
  for (uint64_t v : m.values) codec::write_u64(o, v);
  write_flag(o, m.flag);
  // extra has no flag; the reader knows it by the bytes left over. It must therefore stay the last
  // field, or whatever follows would be read as extra when it is absent.
  if (m.extra) {
    codec::write_u64(o, m.extra->first);
    codec::write_u64(o, m.extra->second);
  }
}
Ok get(Reader& r, M::Status& m, uint32_t) {
  m.tip = TW_TRY(codec::read_array<32>(r));
  // The number of values is fixed by the type and not sent, so changing it changes the layout for
  // every peer.
  for (uint64_t& v : m.values) v = TW_TRY(codec::read_u64(r));
  m.flag = TW_TRY(read_flag(r));
  // Nothing left means no extra. A rest of 1 to 15 bytes fails in one of the two reads below, 16
  // fill the pair, and anything more is refused by decode_payload.
  if (r.empty()) return {};
  uint64_t a = TW_TRY(codec::read_u64(r));
  uint64_t b = TW_TRY(codec::read_u64(r));
  m.extra = std::pair{a, b};
  return {};
}

void put(Bytes& o, const M::RelayInfo& m, uint32_t) {
  write_flag(o, m.info.has_value());
  if (!m.info) return;
  codec::write_array(o, m.info->relay_key);
  codec::write_array(o, m.info->connection_hash);
  codec::write_u8(o, m.info->stamp_bits);
  codec::write_u32(o, m.info->max_envelope);
  codec::write_u64(o, m.info->setting);
}
Ok get(Reader& r, M::RelayInfo& m, uint32_t) {
  // A clear flag is the whole payload of a reply without info.
  if (!TW_TRY(read_flag(r))) return {};
  // Filled on the side and stored at the end, so m.info is either complete or empty and never half
  // read.
  M::RelayInfoBody b;
  b.relay_key = TW_TRY(codec::read_array<32>(r));
  b.connection_hash = TW_TRY(codec::read_array<32>(r));
  b.stamp_bits = TW_TRY(codec::read_u8(r));
  b.max_envelope = TW_TRY(codec::read_u32(r));
  b.setting = TW_TRY(codec::read_u64(r));
  m.info = b;
  return {};
}

void put(Bytes& o, const M::RelayPost& m, uint32_t) {
  codec::write_array(o, m.mailbox);
  codec::write_bytes(o, m.envelope);
  codec::write_u64(o, m.stamp);
}
Ok get(Reader& r, M::RelayPost& m, uint32_t) {
  m.mailbox = TW_TRY(codec::read_array<32>(r));
  // The cap is on this one envelope; RelayItems applies the same one to each of its items.
  m.envelope = TW_TRY(codec::read_bytes(r, kMaxEnvelope));
  m.stamp = TW_TRY(codec::read_u64(r));
  return {};
}

void put(Bytes& o, const M::PostResult& m, uint32_t) {
  codec::write_array(o, m.mailbox);
  codec::write_array(o, m.envelope_hash);
  codec::write_u8(o, m.result);
}
Ok get(Reader& r, M::PostResult& m, uint32_t) {
  m.mailbox = TW_TRY(codec::read_array<32>(r));
  m.envelope_hash = TW_TRY(codec::read_array<32>(r));
  m.result = TW_TRY(codec::read_u8(r));
  // Valid results run from 0 to kPostResultCount - 1, so code that handles a decoded result needs
  // no case for larger values.
  if (m.result >= kPostResultCount) return fail(CodecError::invalid("post result"));
  return {};
}

void put(Bytes& o, const M::RelayFetch& m, uint32_t) {
  codec::write_vec(o, m.mailboxes, [](Bytes& out, const M::MailboxAuth& a) {
    codec::write_array(out, a.mailbox);
    codec::write_array(out, a.signature);
  });
  codec::write_u64(o, m.after);
}
Ok get(Reader& r, M::RelayFetch& m, uint32_t) {
  // Only the layout is checked: a decoded entry says nothing about whether its signature fits the
  // mailbox.
  m.mailboxes = TW_TRY(codec::read_vec(r, kMaxRelayFetch, [](Reader& in) -> CodecResult<M::MailboxAuth> {
    M::MailboxAuth a;
    a.mailbox = TW_TRY(codec::read_array<32>(in));
    a.signature = TW_TRY(codec::read_array<64>(in));
    return a;
  }));
  m.after = TW_TRY(codec::read_u64(r));
  return {};
}

void put(Bytes& o, const M::RelayItems& m, uint32_t) {
  codec::write_vec(o, m.items, [](Bytes& out, const M::RelayItem& i) {
    codec::write_array(out, i.mailbox);
    codec::write_u64(out, i.sequence);
    codec::write_u64(out, i.received);
    codec::write_bytes(out, i.envelope);
  });
  write_flag(o, m.flag);
}
Ok get(Reader& r, M::RelayItems& m, uint32_t) {
  m.items = TW_TRY(codec::read_vec(r, kMaxRelayItems, [](Reader& in) -> CodecResult<M::RelayItem> {
    M::RelayItem i;
    i.mailbox = TW_TRY(codec::read_array<32>(in));
    i.sequence = TW_TRY(codec::read_u64(in));
    i.received = TW_TRY(codec::read_u64(in));
    i.envelope = TW_TRY(codec::read_bytes(in, kMaxEnvelope));
    return i;
  }));
  // The third limit on a reply, after the number of items and the size of each envelope. The sum
  // counts envelope bytes only, not the 48 bytes of mailbox, sequence and received in each item.
  uint64_t bytes = 0;
  for (const auto& i : m.items) bytes += i.envelope.size();
  if (bytes > kMaxRelayItemsBytes) return fail(CodecError::invalid("reply too large"));
  m.flag = TW_TRY(read_flag(r));
  return {};
}

void put(Bytes& o, const M::RelayDelete& m, uint32_t) {
  codec::write_array(o, m.mailbox);
  codec::write_array(o, m.signature);
  write_ids(o, m.hashes);
}
Ok get(Reader& r, M::RelayDelete& m, uint32_t) {
  m.mailbox = TW_TRY(codec::read_array<32>(r));
  // One signature stands before the list and no hash has its own, unlike RelayFetch, where each
  // mailbox brings one.
  m.signature = TW_TRY(codec::read_array<64>(r));
  m.hashes = TW_TRY(read_ids(r, kMaxRelayDelete));
  return {};
}

// The variant whose kind is `kind`, read from the payload.
template <std::size_t I = 0>
WireResult<Message> decode_kind(uint8_t kind, Reader& r, uint32_t protocol) {
  // Ends the walk through the variant's types: no type has this kind. It has to be if constexpr,
  // because variant_alternative_t does not compile for an index past the last type. A kind from 1
  // to 49 that no type uses ends here too.
  if constexpr (I == kMessageKinds) {
    return fail(WireError::unknown_command(kind));
  } else {
    using T = std::variant_alternative_t<I, M::Value>;
    if (T::kKind != kind) return decode_kind<I + 1>(kind, r, protocol);
    // Starts from the defaults, so an optional that get leaves alone, such as the role of a Hello,
    // stays empty.
    T v;
    auto ok = get(r, v, protocol);
    // Codec errors become Malformed here, so get deals only in CodecError and knows nothing of
    // frames.
    if (!ok) return fail(WireError::malformed(ok.error()));
    return Message(std::move(v));
  }
}

}  // namespace

// The order must match decode below. The TxPage reader counts the bytes decode consumes, so a
// field added to both is included in the page limit by itself.
void TxEntry::encode(Bytes& out) const {
  codec::write_u64(out, height);
  tx.encode(out);
  codec::write_u32(out, index);
  write_ids(out, branch);
}

CodecResult<TxEntry> TxEntry::decode(Reader& r) {
  TxEntry e;
  e.height = TW_TRY(codec::read_u64(r));
  e.tx = TW_TRY(consensus::Transaction::decode(r));
  e.index = TW_TRY(codec::read_u32(r));
  // Caps the branch of this one entry; the limit on all entries together is applied by the TxPage
  // reader.
  e.branch = TW_TRY(read_ids(r, kMaxTxEntryBranch));
  return e;
}

// Takes the parts and a view of the data, so a caller can write a blob without first building a
// KeyedBlob.
void encode_keyed_blob(Bytes& out, const Hash32& id, uint32_t kind, ByteView data) {
  codec::write_array(out, id);
  codec::write_u32(out, kind);
  codec::write_bytes(out, data);
}

// The variant's index is the position in the table, which kinds_match guarantees at compile time.
uint8_t Message::kind() const { return kKindOfVariant[value.index()]; }

// Checks neither the peer's protocol against the contents nor the size against the kind's cap;
// encode_for_protocol does both.
Bytes Message::encode_payload(uint32_t protocol) const {
  Bytes out;
  // The overload is chosen for each type at compile time, so a new variant type without its put
  // doesn't build.
  std::visit([&](const auto& m) { put(out, m, protocol); }, value);
  return out;
}

WireResult<Message> Message::decode_payload(uint8_t kind, ByteView payload, uint32_t protocol) {
  Reader r(payload);
  Message m = TW_TRY(decode_kind(kind, r, protocol));
  // Each byte must belong to a field: a Ping takes 8 bytes, and a ninth makes the payload
  // malformed. This is also what catches surplus data after kinds with an empty payload.
  if (!r.empty()) return fail(WireError::malformed(CodecError::trailing_bytes()));
  return m;
}

WireResult<Bytes> Message::encode_for_protocol(uint32_t magic, uint32_t protocol) const {
  // Done before encoding, since the old layout would write a format-5 header without an error. One
  // such header among many refuses the whole message; nothing is sent in part.
  if (protocol < kFirstFormat5Protocol) {
    if (const auto* h = get<Headers>()) {
      for (const auto& item : h->headers)
        if (item.header.format() >= consensus::kProofCommittingFormat)
          return fail(WireError::unsupported("a format-5 header", protocol));
    }
  }
  const Bytes payload = encode_payload(protocol);
  // encode_frame applies the kind's cap, so a payload that is too long comes back as TooLarge from
  // here.
  return encode_frame(magic, kind(), payload);
}

// Encodes the whole message just to measure it, so it costs as much as sending. The size is that
// for the current protocol; Headers for a peer below 30 can differ.
uint64_t Message::payload_len() const { return encode_payload(PROTOCOL_VERSION).size(); }

WireResult<Message> read_message(ReadStream& s, uint32_t magic, uint64_t limit, uint32_t protocol) {
  // The frame is consumed in full before its payload is decoded, so after a malformed payload the
  // stream already stands at the next frame.
  Frame f = TW_TRY(read_frame(s, magic, limit));
  return Message::decode_payload(f.kind, f.payload, protocol);
}

}  // namespace tallwick::wire
