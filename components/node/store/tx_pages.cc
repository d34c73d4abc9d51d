/*
 * Picks the transactions that light clients are served and cuts their entries into pages. Page
 * breaks depend only on encoded sizes and entry order, so the same entries give the same pages.
 */
#include "components/node/store/tx_pages.h"

#include <cstddef>
#include <utility>
#include <vector>

#include "components/consensus/stake/delegation_rules.h"

namespace tallwick::node::chain {

bool is_served_transaction(const consensus::Transaction& tx) {
  if (tx.inputs.empty()) return false;
  for (const auto& o : tx.outputs)
    if (o.kind.is<consensus::OutputKind::Stake>() || o.kind.is<consensus::OutputKind::Unbonding>())
      return true;
  for (const auto& e : tx.extensions)
    if (e.kind == consensus::delegation::kNodeRecordExtension ||
        e.kind == consensus::delegation::kDelegationExtension)
      return true;
  return false;
}

std::vector<TxPage> build_tx_pages(std::vector<TxEntry> entries, const Hash32& reference) {
  constexpr std::size_t kPageBytes = 1'000'000;
  std::vector<TxPage> pages(1);
  std::size_t bytes = 0;
  for (TxEntry& e : entries) {
    Bytes enc;
    e.encode(enc);
    // The size test is skipped on an empty page, so an oversized entry never leaves a blank page
    // before it. Entries of 600,000 and 400,000 bytes share a page; one more byte starts another.
    if (!pages.back().entries.empty() && bytes + enc.size() > kPageBytes) {
      pages.emplace_back();
      bytes = 0;
    }
    bytes += enc.size();
    pages.back().entries.push_back(std::move(e));
  }
  for (TxPage& p : pages) p.reference = reference;
  // Set after the cut, when the final page is known; with no entries, the single empty page is the
  // last.
  pages.back().last = true;
  return pages;
}

}  // namespace tallwick::node::chain
