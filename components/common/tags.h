// Every domain tag of the chain, as the bytes that enter the hash.
#pragma once

#include <string_view>

namespace tallwick::common::tags {

// Hashed with hash::tagged_hash.
inline constexpr std::string_view kTxidV1 = "TLWK/txid/v1";
// A string_view made from a literal leaves out the terminating NUL, so this tag is 13 bytes long.
// Changing even one of them changes the hash of the same data.
inline constexpr std::string_view kWtxidV1 = "TLWK/wtxid/v1";
// The three sighash tags differ only in their last digit, which is enough to keep equal input
// bytes from hashing alike under two versions.
inline constexpr std::string_view kSighashV1 = "TLWK/sighash/v1";
inline constexpr std::string_view kSighashV2 = "TLWK/sighash/v2";
inline constexpr std::string_view kSighashV3 = "TLWK/sighash/v3";
// The three numbered lock tags have the same spelling as kLockPrefix followed by the version,
// "TLWK/lock/v" and "0" here, so the prefix and these strings have to change together.
inline constexpr std::string_view kLockV0 = "TLWK/lock/v0";
inline constexpr std::string_view kLockV1 = "TLWK/lock/v1";
inline constexpr std::string_view kLockV2 = "TLWK/lock/v2";
inline constexpr std::string_view kBranchV1 = "TLWK/branch/v1";
// Leaves and inner nodes hash under separate tags, so the bytes of an inner node, taken as a leaf,
// don't give that node's hash.
inline constexpr std::string_view kMerkleLeaf = "TLWK/merkle/leaf";
inline constexpr std::string_view kMerkleNode = "TLWK/merkle/node";
inline constexpr std::string_view kVotesV1 = "TLWK/votes/v1";
inline constexpr std::string_view kBlockExtV1 = "TLWK/block-ext/v1";
inline constexpr std::string_view kStakeChangeV2 = "TLWK/stake-change/v2";
// An empty attestation list and an empty evidence list both encode as a bare zero count, so only
// the tag keeps attestations_hash and evidence_hash apart there.
inline constexpr std::string_view kFfgAttestationsV1 = "TLWK/ffg-attestations/v1";
inline constexpr std::string_view kFfgEvidenceV1 = "TLWK/ffg-evidence/v1";
inline constexpr std::string_view kBlockIdV1 = "TLWK/block-id/v1";
inline constexpr std::string_view kWorkV1 = "TLWK/work/v1";
inline constexpr std::string_view kMoneroChainV1 = "TLWK/monero-chain/v1";
inline constexpr std::string_view kVoteDrawV1 = "TLWK/vote-draw/v1";
// Not the FFG vote's tag: kFfgPrefix with "vote" gives "TLWK/ffg/vote", which shares no hashes
// with this one.
inline constexpr std::string_view kVoteV2 = "TLWK/vote/v2";
inline constexpr std::string_view kFfgStateV1 = "TLWK/ffg-state/v1";
inline constexpr std::string_view kFilterV1 = "TLWK/filter/v1";
inline constexpr std::string_view kFilterKeyV1 = "TLWK/filter-key/v1";
inline constexpr std::string_view kFilterHeaderV1 = "TLWK/filter-header/v1";
inline constexpr std::string_view kDelegateV1 = "TLWK/delegate/v1";
inline constexpr std::string_view kSnRecordV1 = "TLWK/sn-record/v1";
inline constexpr std::string_view kSnNodeV1 = "TLWK/sn-node/v1";
inline constexpr std::string_view kSnRegistryV2 = "TLWK/sn-registry/v2";
// Root and leaf are at v3 while the node tag is at v1: the versions move separately, so a bump of
// one doesn't call for a bump of the others.
inline constexpr std::string_view kStakeRootV3 = "TLWK/stake-root/v3";
inline constexpr std::string_view kStakeLeafV3 = "TLWK/stake-leaf/v3";
inline constexpr std::string_view kStakeNodeV1 = "TLWK/stake-node/v1";
// This string begins with kFfgPrefix, so a signing message named "seed" would land on the same
// tag.
inline constexpr std::string_view kFfgSeed = "TLWK/ffg/seed";
inline constexpr std::string_view kSignedMessageV1 = "TLWK/signed-message/v1";
// Lock ids of other spend-condition versions: this prefix and the version in decimal.
inline constexpr std::string_view kLockPrefix = "TLWK/lock/v";
// FFG signing hashes: this prefix and the message name ("vote", "deposit").
inline constexpr std::string_view kFfgPrefix = "TLWK/ffg/";

// Chunked lists: root tag and chunk tag.
inline constexpr std::string_view kFfgValidatorsV2 = "TLWK/ffg-validators/v2";
// The chunk tag has its own version, v1 under a v2 root. As the two tags differ, a chunk and a
// root over the same bytes hash differently.
inline constexpr std::string_view kFfgValidatorsChunkV1 = "TLWK/ffg-validators-chunk/v1";
inline constexpr std::string_view kFfgStakesV2 = "TLWK/ffg-stakes/v2";
inline constexpr std::string_view kFfgStakesChunkV1 = "TLWK/ffg-stakes-chunk/v1";
inline constexpr std::string_view kFfgUnbondingV2 = "TLWK/ffg-unbonding/v2";
inline constexpr std::string_view kFfgUnbondingChunkV1 = "TLWK/ffg-unbonding-chunk/v1";
inline constexpr std::string_view kFfgProvenV2 = "TLWK/ffg-proven/v2";
inline constexpr std::string_view kFfgProvenChunkV1 = "TLWK/ffg-proven-chunk/v1";
inline constexpr std::string_view kFfgBannedV2 = "TLWK/ffg-banned/v2";
inline constexpr std::string_view kFfgBannedChunkV1 = "TLWK/ffg-banned-chunk/v1";
// One letter apart from kSnNodeV1, and of the same type, so the compiler accepts either in the
// other's place.
inline constexpr std::string_view kSnNodesV1 = "TLWK/sn-nodes/v1";
inline constexpr std::string_view kSnNodesChunkV1 = "TLWK/sn-nodes-chunk/v1";
inline constexpr std::string_view kSnPendingV2 = "TLWK/sn-pending/v2";
inline constexpr std::string_view kSnPendingChunkV1 = "TLWK/sn-pending-chunk/v1";
inline constexpr std::string_view kSnTombsV2 = "TLWK/sn-tombs/v2";
inline constexpr std::string_view kSnTombsChunkV1 = "TLWK/sn-tombs-chunk/v1";
inline constexpr std::string_view kStakeRestV2 = "TLWK/stake-rest/v2";
inline constexpr std::string_view kStakeRestChunkV1 = "TLWK/stake-rest-chunk/v1";

// Relay, room, swap-board and transport labels.
inline constexpr std::string_view kChatMailboxAddressV1 = "TLWK/chat-mailbox-address/v1";
// This and kChatRelayOpenV1 part after "TLWK/chat-relay", one going on with a slash and the other
// with a hyphen, so neither is a prefix of the other.
inline constexpr std::string_view kChatRelayV1 = "TLWK/chat-relay/v1";
inline constexpr std::string_view kChatRoomV1 = "TLWK/chat-room/v1";
inline constexpr std::string_view kChannelPostIdV1 = "TLWK/channel-post-id/v1";
inline constexpr std::string_view kChannelPostV1 = "TLWK/channel-post/v1";
inline constexpr std::string_view kChatStampV1 = "TLWK/chat-stamp/v1";
inline constexpr std::string_view kChatRelayOpenV1 = "TLWK/chat-relay-open/v1";
inline constexpr std::string_view kSwapOfferFeeV1 = "TLWK/swap-offer-fee/v1";
inline constexpr std::string_view kSwapBoardIdV1 = "TLWK/swap-board-id/v1";
inline constexpr std::string_view kSwapRoomV1 = "TLWK/swap-room/v1";
inline constexpr std::string_view kSwapBoardV1 = "TLWK/swap-board/v1";
inline constexpr std::string_view kP2pNoiseV1 = "TLWK/p2p/noise/v1";
inline constexpr std::string_view kAddrbookV1 = "TLWK/addrbook/v1";
inline constexpr std::string_view kAnnouncementV1 = "TLWK/announcement/v1";
// A new label has to differ from the strings above: two constants with equal bytes would put two
// uses in one hash domain, and the compiler doesn't report it.
inline constexpr std::string_view kServiceKeyV1 = "TLWK/service-key/v1";

}  // namespace tallwick::common::tags
