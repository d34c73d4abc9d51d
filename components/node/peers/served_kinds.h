// The answers a node gives to the requests of other nodes, light clients
// and relay clients, each charged in bytes to the asker's serving window
// before and while it is built, so that a flood runs its own window down.
//
// Thread contract: runs on the asking connection's thread. The chain, the
// mempool and the address book are each locked only while their records
// are read, never two at once; the serving cache is taken alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "base/sync.h"
#include "components/node/peers/address_book.h"
#include "components/node/services/node.h"
#include "components/wire/message.h"

namespace tallwick::node::serving {

// Least a request costs before anything is looked up.
inline constexpr uint64_t kRequestCost = 1'024;
inline constexpr uint64_t kLargeRequestCost = 5'120;
inline constexpr std::size_t kMaxBlockIds = 500;
inline constexpr std::size_t kMaxHeaders = 2'000;
inline constexpr std::size_t kMaxHeaderBytes = 3'999'992;
inline constexpr uint32_t kMaxFilters = 500;
inline constexpr std::size_t kFilterAnswerBytes = 524'288;
inline constexpr std::size_t kMaxMempoolIds = 5'000;
inline constexpr std::size_t kMaxAddrs = 1'000;
inline constexpr uint64_t kChainStateAnswerLimit = 1'001'025;
inline constexpr uint64_t kMailboxCost = 16'384;
inline constexpr uint64_t kDeleteCost = 17'408;
inline constexpr uint64_t kDeleteHashCost = 64;
inline constexpr uint8_t kPostBudgetSpent = 6;
inline constexpr uint8_t kPostNoRelay = 7;

// The asker's window: charge adds bytes and says whether the window stays
// within its limit; spent says whether the charge has reached the limit.
// An id named again in one request is answered once; each repeat costs its
// answer's size all the same, charged by `repeat` (to the asker alone, as
// nothing is sent; empty: by charge).
struct Window {
  std::function<bool(uint64_t bytes)> charge;
  std::function<bool()> spent;
  std::function<bool(uint64_t bytes)> repeat = {};

  bool charge_repeat(uint64_t bytes) const { return repeat ? repeat(bytes) : charge(bytes); }
};

// The ids of one request seen so far, with the size their answer had (0:
// nothing was sent).
template <class Id>
class RepeatedIds {
 public:
  // The size answered for id before, none when it is new.
  std::optional<uint64_t> repeat(const Id& id) const {
    auto it = sizes_.find(id);
    if (it == sizes_.end()) return std::nullopt;
    return it->second;
  }
  void served(const Id& id, uint64_t size) { sizes_[id] = size; }

 private:
  std::map<Id, uint64_t> sizes_;
};

// The serving window of an address's allowance, charged at the node's
// unix time; both live as long as the window is used.
Window allowance_window(PeerAllowance& allowance, Node& node);

// What a request may read of its connection.
struct Asker {
  Window window;
  uint32_t protocol = 0;
  bool inbound = false;
  bool* addrs_answered = nullptr;     // the connection's flag
  Guarded<AddrBook>* book = nullptr;  // none: addresses are not served
  uint64_t now = 0;
  uint64_t random = 0;  // the address sample's seed
};

// Whether the kind is a request this node serves.
bool is_served_kind(uint8_t kind);

// The answers to one request, in the order they are to be sent; none when
// nothing is due (a lookup that found nothing, a spent window, a kind this
// file does not serve).
std::vector<wire::Message> answer(Node& node, const Asker& asker, const wire::Message& request);

// The summary answer of the tip: its height, the dev fund, the liquidity
// pool and the voters' stake as amounts, the yield as the count under the
// voting flag, and (issued, staked) as the pair.
wire::msg::Status status_of(const TipSummary& s);

// A block of the active chain, through the serving cache; its size is
// charged. None when not found or not affordable.
std::shared_ptr<const ServedBlock> load_block_for_peer(Node& node, const Window& window, const BlockId& id);

// The filter of the block at `height` on the active chain, through the
// serving cache, with its block id; the block's size is charged as though
// it were loaded, cached or not.
std::optional<std::pair<BlockId, std::shared_ptr<const ServedFilter>>> filter_at(Node& node,
                                                                                 const Window& window,
                                                                                 uint64_t height);

}  // namespace tallwick::node::serving
