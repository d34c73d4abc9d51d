// The transaction pages light clients are served: which transactions go
// into them, and how they are cut into pages.
#pragma once

#include <vector>

#include "base/bytes.h"
#include "components/consensus/model/tx.h"
#include "components/node/store/undo_records.h"

namespace tallwick::node::chain {

// Whether a transaction goes into the light-client pages: it spends, and it
// makes a stake or an Unbonding output or carries a delegation or node record.
bool is_served_transaction(const consensus::Transaction& tx);
// Entries in order on pages of at most 1,000,000 encoded bytes (an entry
// larger than that alone on its page); always at least one page.
std::vector<TxPage> build_tx_pages(std::vector<TxEntry> entries, const Hash32& reference);

}  // namespace tallwick::node::chain
