/*
 * Turns transactions into bytes and back, works out their encoded length, and hashes them into two
 * ids. The witness-free part comes first (version, outpoints, outputs, lock time and, for version
 * 3, extensions), and then one witness per input, in input order. The version therefore steers
 * both directions: 3 selects tagged witness forms and extensions, and any other value selects bare
 * plain bodies. The size functions repeat the layout arithmetically instead of encoding, so a
 * change to a write path needs the same change in its reader and its size function. Both ids share
 * one per-thread buffer.
 */
#include "components/consensus/model/tx.h"

#include <algorithm>
#include <cstring>

#include "components/common/hash.h"
#include "components/common/tags.h"

namespace tallwick::consensus {

namespace codec = common::codec;
using codec::CodecError;
using codec::CodecResult;
using codec::Reader;

namespace {

// These tags equal the positions of the alternatives in OutputKind's variant, which is what tag()
// writes. Reordering the variant without changing them would make encode and decode disagree.
constexpr uint8_t kTagPay = 0;
constexpr uint8_t kTagStake = 1;
constexpr uint8_t kTagUnbonding = 2;
constexpr uint8_t kTagData = 3;
constexpr uint8_t kFirstExtensionTag = 4;

// Any form byte above these two is the version of a Program, so the byte serves as both selector
// and data.
constexpr uint8_t kFormPlain = 0;
constexpr uint8_t kFormBranch = 1;

// Voting key, reward lock, finality key and deposit signature: 209 bytes, with no length prefix
// because each part has a fixed size.
constexpr std::size_t kStakePayload = 33 + 32 + 48 + 96;

CodecResult<KeySignature> read_key_signature(Reader& r) {
  KeySignature s;
  s.key_index = TW_TRY(codec::read_u8(r));
  s.signature = TW_TRY(codec::read_array<64>(r));
  return s;
}

// A short payload read into an inline array; the length cap is checked first.
template <std::size_t N>
CodecResult<uint8_t> read_inline(Reader& r, std::size_t max, ByteArray<N>& out) {
  // `max` must not exceed N, or the copy below could run past `out`. Bytes after n keep the
  // caller's zeros, which the defaulted comparison of the payload types relies on.
  std::size_t n = TW_TRY(codec::read_len(r, max));
  ByteView body = TW_TRY(codec::read_slice(r, n));
  std::memcpy(out.data(), body.data(), n);
  // The narrowing loses nothing, as the caps passed in are 80 and 64.
  return static_cast<uint8_t>(n);
}

// `with_form` is true for version 3 only. Without it a Branch is written as its plain part alone:
// position, wait and siblings leave no bytes.
void encode_witness(Bytes& out, const Witness& w, bool with_form) {
  if (const auto* p = w.get<Witness::Plain>()) {
    if (with_form) codec::write_u8(out, kFormPlain);
    Witness::encode_plain(out, p->threshold, p->keys, p->signatures);
  } else if (const auto* b = w.get<Witness::Branch>()) {
    if (with_form) {
      codec::write_u8(out, kFormBranch);
      codec::write_u8(out, b->position);
      codec::write_u32(out, b->wait);
      codec::write_vec(out, b->siblings, codec::write_array<32>);
    }
    Witness::encode_plain(out, b->threshold, b->keys, b->signatures);
  } else {
    const auto& g = std::get<Witness::Program>(w.form);
    if (!with_form) {
      // Only plain bodies exist before version 3; a program has no plain fields.
      Witness::encode_plain(out, 0, {}, {});
      return;
    }
    // The version takes the place of the form byte, so it has to be 2 or more; 0 or 1 would be
    // read back as a plain or branch witness.
    codec::write_u8(out, g.version);
    codec::write_bytes(out, g.program);
    codec::write_vec(out, g.data, [](Bytes& o, const Bytes& item) { codec::write_bytes(o, item); });
  }
}

CodecResult<Witness::Program> decode_program(Reader& r, uint8_t version) {
  Witness::Program g;
  g.version = version;
  g.program = TW_TRY(codec::read_bytes(r, kMaxProgram));
  // The items share one budget: each is capped by what the earlier ones left.
  std::size_t budget = kMaxProgramData;
  g.data = TW_TRY(codec::read_vec(r, kMaxProgramItems, [&budget](Reader& rr) -> CodecResult<Bytes> {
    Bytes item = TW_TRY(codec::read_bytes(rr, budget));
    // Cannot wrap below zero, because the item was read with the remaining budget as its cap.
    budget -= item.size();
    return item;
  }));
  return g;
}

CodecResult<Witness> decode_witness(Reader& r, bool with_form) {
  if (!with_form) return Witness(TW_TRY(Witness::decode_plain(r)));
  uint8_t form = TW_TRY(codec::read_u8(r));
  if (form == kFormPlain) return Witness(TW_TRY(Witness::decode_plain(r)));
  if (form == kFormBranch) {
    Witness::Branch b;
    b.position = TW_TRY(codec::read_u8(r));
    b.wait = TW_TRY(codec::read_u32(r));
    b.siblings = TW_TRY(codec::read_vec(r, kMaxSiblings, codec::read_array<32>));
    // The tail of a branch has the same layout as a plain body, so it goes through the same reader
    // and the same key and signature caps, and is then moved across.
    Witness::Plain body = TW_TRY(Witness::decode_plain(r));
    b.threshold = body.threshold;
    b.keys = std::move(body.keys);
    b.signatures = std::move(body.signatures);
    return Witness(std::move(b));
  }
  // The form byte has already been consumed, so it is handed on as the version, here 2 to 255.
  return Witness(TW_TRY(decode_program(r, form)));
}

CodecResult<TxExtension> read_extension(Reader& r) {
  TxExtension e;
  e.kind = TW_TRY(codec::read_u32(r));
  e.data = TW_TRY(codec::read_bytes(r, kMaxExtensionData));
  return e;
}

// Leaves the witness at its empty plain default. Transaction::decode fills it in later, since
// witnesses come after everything else.
CodecResult<TxInput> read_input_prev(Reader& r) {
  TxInput in;
  in.prev = TW_TRY(tx::decode_outpoint(r));
  return in;
}

uint64_t plain_body_size(std::size_t keys, std::size_t signatures) {
  // The 9 is a threshold byte plus two u32 counts; a signature takes 65 with its key index. Two
  // keys and two signatures give 9 + 66 + 130 = 205.
  return 9 + 33 * uint64_t{keys} + 65 * uint64_t{signatures};
}

uint64_t witness_size(const Witness& w, bool with_form) {
  if (const auto* p = w.get<Witness::Plain>()) {
    return (with_form ? 1 : 0) + plain_body_size(p->keys.size(), p->signatures.size());
  }
  if (const auto* b = w.get<Witness::Branch>()) {
    uint64_t body = plain_body_size(b->keys.size(), b->signatures.size());
    // Form, position, wait and sibling count make 10 bytes. Two siblings with one key and one
    // signature give 10 + 64 + 107 = 181.
    return with_form ? 1 + 1 + 4 + 4 + 32 * uint64_t{b->siblings.size()} + body : body;
  }
  const auto& g = std::get<Witness::Program>(w.form);
  // Matches encode_witness, which writes an empty plain body of 9 bytes here.
  if (!with_form) return plain_body_size(0, 0);
  uint64_t n = 1 + 4 + g.program.size() + 4;
  for (const auto& item : g.data) n += 4 + item.size();
  return n;
}

uint64_t kind_size(const OutputKind& k) {
  if (k.is<OutputKind::Stake>()) return 1 + kStakePayload;
  if (const auto* d = k.get<OutputKind::Data>()) return 1 + 4 + d->len;
  if (const auto* e = k.get<OutputKind::Extension>()) return 1 + 4 + e->len;
  return 1;
}

uint64_t size_without_witnesses(const Transaction& t) {
  // An outpoint is a 32-byte id and a u32 index, hence 36. One input and one pay output come to 52
  // + 41 = 93 bytes.
  uint64_t n = 4 + 4 + 36 * uint64_t{t.inputs.size()} + 4 + 4;
  for (const auto& o : t.outputs) n += 8 + 32 + kind_size(o.kind);
  if (t.version == 3) {
    n += 4;
    for (const auto& e : t.extensions) n += 4 + 4 + e.data.size();
  }
  return n;
}

const common::hash::Sha256& txid_midstate() {
  // Built on first use and then shared by all threads, so callers copy it before hashing.
  static const common::hash::Sha256 h = common::hash::tagged(common::tags::kTxidV1);
  return h;
}

// Emptied for each id: a block takes the ids of all its transactions, and a
// buffer kept per thread saves an allocation for each.
Bytes& id_buffer() {
  // The returned reference is good only until the next call on the same thread, which empties the
  // buffer again. txid and wtxid each finish with it before returning.
  thread_local Bytes b;
  b.clear();
  return b;
}

const common::hash::Sha256& wtxid_midstate() {
  static const common::hash::Sha256 h = common::hash::tagged(common::tags::kWtxidV1);
  return h;
}

}  // namespace

// ---- OutputKind ----

uint8_t OutputKind::tag() const {
  // An extension must answer with its own kind, because its variant index is 4 whatever tag it
  // carries.
  if (const auto* e = get<Extension>()) return e->kind;
  return static_cast<uint8_t>(value.index());
}

std::string_view OutputKind::short_name() const {
  switch (value.index()) {
    case 0:
      return "pay";
    case 1:
      return "stake";
    case 2:
      return "unbonding";
    case 3:
      return "data";
    default:
      return "extension";
  }
}

void OutputKind::encode(Bytes& out) const {
  // Pay and Unbonding consist of this byte alone, so no branch below handles them.
  codec::write_u8(out, tag());
  if (const auto* s = get<Stake>()) {
    codec::write_array(out, s->voting_key);
    codec::write_array(out, s->reward_lock);
    codec::write_array(out, s->finality_key);
    codec::write_array(out, s->deposit_signature);
  } else if (const auto* d = get<Data>()) {
    codec::write_bytes(out, d->payload());
  } else if (const auto* e = get<Extension>()) {
    codec::write_bytes(out, e->payload());
  }
}

CodecResult<OutputKind> OutputKind::decode(Reader& r) {
  uint8_t tag = TW_TRY(codec::read_u8(r));
  switch (tag) {
    case kTagPay:
      return OutputKind(Pay{});
    case kTagUnbonding:
      return OutputKind(Unbonding{});
    case kTagStake: {
      Stake s;
      s.voting_key = TW_TRY(codec::read_array<33>(r));
      s.reward_lock = TW_TRY(codec::read_array<32>(r));
      s.finality_key = TW_TRY(codec::read_array<48>(r));
      s.deposit_signature = TW_TRY(codec::read_array<96>(r));
      return OutputKind(s);
    }
    case kTagData: {
      Data d;
      d.len = TW_TRY(read_inline(r, kMaxDataPayload, d.bytes));
      return OutputKind(d);
    }
    // An unrecognized tag is kept with its payload instead of being refused, so encoding the
    // result gives the same tag and payload again.
    default: {
      Extension e;
      e.kind = tag;
      e.len = TW_TRY(read_inline(r, kMaxExtensionPayload, e.bytes));
      return OutputKind(e);
    }
  }
}

std::optional<OutputKind> OutputKind::data(ByteView payload) {
  if (payload.size() > kMaxDataPayload) return std::nullopt;
  Data d;
  d.len = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), d.bytes.begin());
  return OutputKind(d);
}

std::optional<OutputKind> OutputKind::extension(uint8_t kind, ByteView payload) {
  // A kind below 4 would be written as the tag of a built-in output and decoded as that.
  if (kind < kFirstExtensionTag || payload.size() > kMaxExtensionPayload) return std::nullopt;
  Extension e;
  e.kind = kind;
  e.len = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), e.bytes.begin());
  return OutputKind(e);
}

// ---- TxOutput ----

CodecResult<TxOutput> TxOutput::decode(Reader& r) {
  TxOutput o;
  o.amount = TW_TRY(codec::read_u64(r));
  o.lock = TW_TRY(codec::read_array<32>(r));
  o.kind = TW_TRY(OutputKind::decode(r));
  return o;
}

// ---- Witness ----

void Witness::encode_plain(Bytes& out, uint8_t threshold, const std::vector<Key33>& keys,
                           const std::vector<KeySignature>& signatures) {
  codec::write_u8(out, threshold);
  codec::write_vec(out, keys, codec::write_array<33>);
  tx::encode_signatures(out, signatures);
}

CodecResult<Witness::Plain> Witness::decode_plain(Reader& r) {
  Plain p;
  p.threshold = TW_TRY(codec::read_u8(r));
  p.keys = TW_TRY(codec::read_vec(r, kMaxKeys, codec::read_array<33>));
  p.signatures = TW_TRY(tx::decode_signatures(r));
  return p;
}

// ---- Transaction ----

void Transaction::encode_without_witnesses(Bytes& out) const {
  codec::write_u32(out, version);
  codec::write_vec(out, inputs, [](Bytes& o, const TxInput& in) { tx::encode_outpoint(o, in.prev); });
  codec::write_vec(out, outputs, tx::encode_output);
  codec::write_u32(out, lock_time);
  // Extensions held by a transaction of another version are not written, and so do not affect its
  // ids.
  if (version == 3) {
    codec::write_vec(out, extensions, [](Bytes& o, const TxExtension& e) {
      codec::write_u32(o, e.kind);
      codec::write_bytes(o, e.data);
    });
  }
}

void Transaction::encode(Bytes& out) const {
  encode_without_witnesses(out);
  // No count precedes the witnesses; the reader relies on the number of inputs it has already
  // decoded.
  for (const auto& in : inputs) encode_witness(out, in.witness, version == 3);
}

CodecResult<Transaction> Transaction::decode(Reader& r) {
  Transaction t;
  // The number is not checked here: a version such as 7 is read with the version 2 layout, and
  // judging it is left to the caller.
  t.version = TW_TRY(codec::read_u32(r));
  t.inputs = TW_TRY(codec::read_vec(r, kMaxTxInputs, read_input_prev));
  t.outputs = TW_TRY(codec::read_vec(r, kMaxTxOutputs, TxOutput::decode));
  t.lock_time = TW_TRY(codec::read_u32(r));
  const bool v3 = t.version == 3;
  if (v3) t.extensions = TW_TRY(codec::read_vec(r, kMaxTxExtensions, read_extension));
  for (auto& in : t.inputs) in.witness = TW_TRY(decode_witness(r, v3));
  return t;
}

// ---- ids and sizes ----

namespace tx {

// Must equal the number of bytes Transaction::encode appends, which it finds without allocating.
uint64_t encoded_size(const Transaction& t) {
  uint64_t n = size_without_witnesses(t);
  for (const auto& in : t.inputs) n += witness_size(in.witness, t.version == 3);
  return n;
}

// Witnesses stay out of the hash, so replacing a signature leaves this id as it was while changing
// the bytes behind wtxid.
Txid txid(const Transaction& t) {
  Bytes& b = id_buffer();
  t.encode_without_witnesses(b);
  // A copy, as update() would otherwise alter the shared starting state for later ids.
  common::hash::Sha256 h = txid_midstate();
  return h.update(b).finish();
}

Wtxid wtxid(const Transaction& t) {
  Bytes& b = id_buffer();
  t.encode(b);
  common::hash::Sha256 h = wtxid_midstate();
  return h.update(b).finish();
}

void encode_outpoint(Bytes& out, const OutPoint& o) { codec::write(out, o); }

CodecResult<OutPoint> decode_outpoint(Reader& r) { return codec::read<OutPoint>(r); }

void encode_output(Bytes& out, const TxOutput& o) {
  codec::write_u64(out, o.amount);
  codec::write_array(out, o.lock);
  o.kind.encode(out);
}

void encode_signatures(Bytes& out, const std::vector<KeySignature>& signatures) {
  codec::write_vec(out, signatures, [](Bytes& o, const KeySignature& s) {
    codec::write_u8(o, s.key_index);
    codec::write_array(o, s.signature);
  });
}

CodecResult<std::vector<KeySignature>> decode_signatures(Reader& r) {
  return codec::read_vec(r, kMaxSignatures, read_key_signature);
}

}  // namespace tx
}  // namespace tallwick::consensus
