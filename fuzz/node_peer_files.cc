// The node's small files as they come back from disk: the first byte picks
// peers.dat, anchors.dat or stats-day.dat. A book restored from any bytes
// keeps its slots and entries in step, and saves to bytes that load back to
// the same book; anchors hold at most two addresses and read back the same;
// a day file of any content never yields a token of another day.
#include <fstream>

#include "components/node/peers/address_book_files.h"
#include "components/node/services/netstats.h"
#include "fuzz/fuzz_support.h"

using namespace tallwick;
using namespace tallwick::node;
using tallwick::fuzz::check;

namespace {

constexpr uint64_t kNow = 1'800'000'000;

void book_is_whole(const AddrBook& book) {
  for (const auto& [a, e] : book.entries()) {
    check(book.slots().find(e.slot) && *book.slots().find(e.slot) == a);
    check(e.tried == (e.slot.table == 1));
  }
  check(book.slots().size() == book.size());
}

// The file read and written field by field through the codec, as the
// in-place reader and writer must agree with.
std::optional<std::vector<addrbook::PeerRecord>> records_by_field(ByteView in) {
  if (in.size() <= 35 || !std::equal(in.begin(), in.begin() + 4, "TAB2")) return std::nullopt;
  common::codec::Reader r(in.subspan(36));
  auto n = common::codec::read_u32(r);
  if (!n || *n > addrbook::kMaxRecords) return std::nullopt;
  std::vector<addrbook::PeerRecord> out;
  for (uint32_t i = 0; i < *n; ++i) {
    auto rec = common::codec::read<addrbook::PeerRecord>(r);
    if (!rec) return std::nullopt;
    out.push_back(*rec);
  }
  return out;
}

Bytes book_by_field(const AddrBook& book) {
  Bytes out = {'T', 'A', 'B', '2'};
  common::codec::write_array(out, book.key());
  common::codec::write_u32(out, static_cast<uint32_t>(book.size()));
  for (const auto& [a, e] : book.entries())
    common::codec::write(
        out, addrbook::PeerRecord{{a, e.time}, e.source_group, e.tried, e.attempts, e.last_success});
  return out;
}

void peers_file(ByteView in) {
  auto decoded = addrbook::decode_book(in);
  if (auto by_field = records_by_field(in)) {
    check(decoded.has_value() && decoded->records == *by_field);
  } else if (in.size() > 35 && std::equal(in.begin(), in.begin() + 4, "TAB2")) {
    check(!decoded);
  }
  if (!decoded) return;
  for (uint16_t port : {uint16_t{0}, uint16_t{29333}}) {
    AddrBook book(decoded->key.value_or(Hash32{}), port, port == 0);
    addrbook::restore(book, decoded->records, kNow);
    book_is_whole(book);
    const Bytes saved = addrbook::encode_book(book);
    check(saved == book_by_field(book));
    auto again = addrbook::decode_book(saved);
    check(again && again->key == book.key() && again->records.size() == book.size());
    AddrBook back(book.key(), port, port == 0);
    addrbook::restore(back, again->records, kNow);
    check(back.size() == book.size());
    for (const auto& [a, e] : book.entries()) {
      const AddrEntry* b = back.find(a);
      check(b && b->slot == e.slot && b->time == e.time && b->attempts == e.attempts);
    }
  }
}

void anchors_file(ByteView in) {
  auto anchors = addrbook::decode_anchors(in);
  if (!anchors) return;
  check(anchors->size() <= addrbook::kMaxAnchors);
  auto again = addrbook::decode_anchors(addrbook::encode_anchors(*anchors));
  check(again && *again == *anchors);
}

void day_file(ByteView in) {
  static fuzz::ScratchDir dir("tw-fuzz-day");
  const auto path = dir.path() / "stats-day.dat";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(in.data()), static_cast<std::streamsize>(in.size()));
  }
  const uint64_t day = 20'000;
  DayToken token("1.0.0", [](std::span<uint8_t> b) {
    std::fill(b.begin(), b.end(), 0x5a);
    return true;
  });
  token.set_path(path);
  auto t = token.token(day * DayToken::kDay);
  check(t.has_value());
  common::codec::Reader r(in);
  const auto first = common::codec::read_u64(r);
  const bool kept = in.size() == 24 && first && *first == day;
  netstats::Key fresh;
  fresh.fill(0x5a);
  if (!kept) check(t->first == fresh);
  if (kept) check(std::equal(t->first.begin(), t->first.end(), in.begin() + 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      peers_file(in);
      break;
    case 1:
      anchors_file(in);
      break;
    default:
      day_file(in);
  }
  return 0;
}
