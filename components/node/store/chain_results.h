// How the chain store's own code turns store and decoding failures into
// chain errors, and the corrupt-data texts it shares.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "components/common/codec.h"
#include "components/node/store/block_error.h"
#include "components/node/store/chain.h"
#include "components/node/store/chain_db.h"

namespace tallwick::node::chain {

inline constexpr std::string_view kNoData = "indexed block has no data";
inline constexpr std::string_view kGap = "block index has a gap";
inline constexpr std::string_view kMissingAncestor = "an ancestor is missing from the index";

template <class T>
ChainResult<T> stored(StoreResult<T> r) {
  if (!r) return fail(BlockError::storage(std::move(r).error()));
  if constexpr (std::is_void_v<T>)
    return {};
  else
    return std::move(*r);
}

template <class T>
ChainResult<T> decoded(common::codec::CodecResult<T> r) {
  if (!r) return fail(BlockError::of(r.error()));
  return std::move(*r);
}

// An indexed block's body, which the store must hold.
inline ChainResult<consensus::Block> load_indexed(Chain& chain, const BlockId& id) {
  auto b = TW_TRY(chain.load_block(id));
  if (!b) return fail(BlockError::corrupt(std::string(kNoData)));
  return std::move(*b);
}

}  // namespace tallwick::node::chain
