/*
 * Holds one compile-time parameter record for each of the three networks and hands them out by
 * network number. Static assertions check the records while building, so the arithmetic on them
 * can rely on nonzero divisors. Two derived limits are worked out on demand from a record's
 * fields: the first height with voting and the churn allowed for a given total stake. Both settle
 * on the greatest 64-bit value where the arithmetic fails, and both are held up by a floor from
 * the record.
 */
#include "components/consensus/model/params.h"

#include <algorithm>
#include <string>

#include "base/fatal.h"
#include "components/common/amount.h"

namespace tallwick::consensus {
namespace {

// Knows the digits 0 to 9 and lower-case a to f only: 'f' gives 5 + 10 = 15. Other characters
// aren't detected, so the literals passed to hex32 must keep to these.
constexpr uint8_t nibble(char c) { return static_cast<uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); }

// The array bound of 65 is 64 digits and the terminator, so a literal of another length doesn't
// compile. Each pair is put together high digit first: "f8" becomes 15 << 4 | 8 = 0xf8.
constexpr Hash32 hex32(const char (&s)[65]) {
  Hash32 out{};
  for (std::size_t i = 0; i < 32; ++i)
    out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

// Takes exactly four characters; the fifth array element is the terminator and is dropped.
constexpr ByteArray<4> magic_of(const char (&s)[5]) {
  return {static_cast<uint8_t>(s[0]), static_cast<uint8_t>(s[1]), static_cast<uint8_t>(s[2]),
          static_cast<uint8_t>(s[3])};
}

// The fund lock ids stand in until a network's launcher sets the real fund
// addresses: SHA-256 of "Tallwick <network> development fund" and of
// "Tallwick <network> liquidity pool", so that no one holds a key to them.
constexpr Params kMainnet{
    .network = Network::Mainnet,
    .magic = magic_of("TLWM"),
    .p2p_port = 19333,
    .rpc_port = 19332,
    .address_prefix = "tlwk",
    .genesis_time = 1791849600,
    .genesis_bits = 0x1d00ffff,
    .genesis_nonce = 13911304134,
    .min_chain_work = 0,
    .assumed_checkpoint = std::nullopt,
    .format5_height = 1,
    .pow_limit_bits = {0x1d00ffff, 0x1e0fffff, 0x1f00ffff, 0x1f00ffff},
    .no_retarget = false,
    .algo_spacing = 240,
    .cap_window_secs = 600,
    .target_spacing = 60,
    .max_future_secs = 360,
    .template_history_blocks = 60,
    .initial_subsidy = 499'429'223,
    .halving_interval = 2'102'400,
    .coinbase_maturity = 100,
    .dev_fund_lock_id = hex32("f8a36ff0cf65063db66d2b6ae540bcdc9ac16a15f32f8703296a5e406d236769"),
    .lp_fund_lock_id = hex32("e398df4bd5920939021c1975b7ae0d6b9e73e85e1919d879a21dc64d72699941"),
    .min_stake = 1'000'000'000,
    .unlock_delay_blocks = 1440,
    .stake_age_blocks = 1440,
    .min_voting_stakes = 16,
    .absent_drawn_limit = 4,
    .absent_short_limit = 1,
    .stake_period = 144,
    .voting_start_height = 20160,
    .voting_start_floor = 1440,
    .vote_step_secs = 30,
    .vote_wait_cap_secs = 3600,
    .helper_nodes_height = kNeverHeight,
    .hash_lock_height = kNeverHeight,
    .activation_rules = {},
    .activation_window = 10080,
    .activation_threshold = 7056,
    .ffg_epoch_length = 20,
    .ffg_committee_skip = 2,
    .ffg_activation_delay = 4,
    .ffg_withdrawal_delay = 504,
    .ffg_churn_floor = 1'000'000'000,
    .ffg_churn_bps = 2,
    .ffg_settle_depth = 144,
    .ffg_switch_epochs = 8,
    .ffg_min_validators = 16,
    .ffg_min_total_stake = 10'000'000'000'000,
    .ffg_jail_missed_epochs = 8,
    .ffg_pending_epochs = 4,
    .ffg_inactivity_bias = 4,
    .ffg_inactivity_recovery = 16,
    .ffg_leak_after_epochs = 4,
    .ffg_inactivity_quotient = 4096,
    .max_block_attestations = 64,
    .max_block_evidence = 4,
    .max_evidence_keys = 64,
    .max_block_signatures = 512,
    .ffg_domain = 1,
    .reorg_depth_limit = 2880,
    .work_share_bps = 5000,
};

// Designated initializers must follow the order in which Params declares its fields, and a field
// left out silently takes its default. A new field therefore needs a line in all three records, at
// the same place. The two heights that mainnet sets to kNeverHeight are 0 here.
constexpr Params kTestnet{
    .network = Network::Testnet,
    .magic = magic_of("TLWT"),
    .p2p_port = 29333,
    .rpc_port = 29332,
    .address_prefix = "ttlwk",
    .genesis_time = 1791849600,
    .genesis_bits = 0x1e00ffff,
    .genesis_nonce = 10378553,
    .min_chain_work = 0,
    .assumed_checkpoint = std::nullopt,
    .format5_height = 8784,
    .pow_limit_bits = {0x1e00ffff, 0x1e0fffff, 0x1f00ffff, 0x1f00ffff},
    .no_retarget = false,
    .algo_spacing = 240,
    .cap_window_secs = 600,
    .target_spacing = 60,
    .max_future_secs = 360,
    .template_history_blocks = 60,
    .initial_subsidy = 499'429'223,
    .halving_interval = 2'102'400,
    .coinbase_maturity = 100,
    .dev_fund_lock_id = hex32("beb037f7fabcac88f93c0c26fd8a1a95db951966ef1b19b22026ccd2631dd0d1"),
    .lp_fund_lock_id = hex32("d3029942e747f086ac774fccaddfcc45f8d3d7b5e8d123145a2b5ca9f2c22892"),
    .min_stake = 1'000'000'000,
    .unlock_delay_blocks = 1440,
    .stake_age_blocks = 1440,
    .min_voting_stakes = 16,
    .absent_drawn_limit = 4,
    .absent_short_limit = 1,
    .stake_period = 144,
    .voting_start_height = 2016,
    .voting_start_floor = 1440,
    .vote_step_secs = 30,
    .vote_wait_cap_secs = 3600,
    .helper_nodes_height = 0,
    .hash_lock_height = 0,
    .activation_rules = {},
    .activation_window = 1440,
    .activation_threshold = 1008,
    .ffg_epoch_length = 20,
    .ffg_committee_skip = 2,
    .ffg_activation_delay = 4,
    .ffg_withdrawal_delay = 504,
    .ffg_churn_floor = 5'000'000'000,
    .ffg_churn_bps = 2,
    .ffg_settle_depth = 144,
    .ffg_switch_epochs = 8,
    .ffg_min_validators = 4,
    .ffg_min_total_stake = 100'000'000'000,
    .ffg_jail_missed_epochs = 8,
    .ffg_pending_epochs = 4,
    .ffg_inactivity_bias = 4,
    .ffg_inactivity_recovery = 16,
    .ffg_leak_after_epochs = 4,
    .ffg_inactivity_quotient = 4096,
    .max_block_attestations = 64,
    .max_block_evidence = 4,
    .max_evidence_keys = 64,
    .max_block_signatures = 512,
    .ffg_domain = 1,
    .reorg_depth_limit = 2880,
    .work_share_bps = 5000,
};

// Short periods let a local chain pass through the same rules in few blocks. Voting has a start
// height of 0, so the floor of 20 decides and first_voting_height gives 20.
constexpr Params kRegtest{
    .network = Network::Regtest,
    .magic = magic_of("TLWR"),
    .p2p_port = 39333,
    .rpc_port = 39332,
    .address_prefix = "rtlwk",
    .genesis_time = 1791849600,
    .genesis_bits = 0x207fffff,
    .genesis_nonce = 1,
    .min_chain_work = 0,
    .assumed_checkpoint = std::nullopt,
    .format5_height = 1,
    .pow_limit_bits = {0x207fffff, 0x207fffff, 0x207fffff, 0x207fffff},
    .no_retarget = true,
    .algo_spacing = 240,
    .cap_window_secs = 600,
    .target_spacing = 60,
    .max_future_secs = 7200,
    .template_history_blocks = 60,
    .initial_subsidy = 499'429'223,
    .halving_interval = 150,
    .coinbase_maturity = 100,
    .dev_fund_lock_id = hex32("c0ddbc8a8d15f250fe07ee90858fbecd84cbf8df72dc3b4db072a428f8f882f5"),
    .lp_fund_lock_id = hex32("3eab3b3b0e65fac6c5bd597bc408a697179a7253577fe61d41f6fd0d0c801385"),
    .min_stake = 1'000'000'000,
    .unlock_delay_blocks = 31,
    .stake_age_blocks = 20,
    .min_voting_stakes = 3,
    .absent_drawn_limit = 4,
    .absent_short_limit = 1,
    .stake_period = 10,
    .voting_start_height = 0,
    .voting_start_floor = 20,
    .vote_step_secs = 30,
    .vote_wait_cap_secs = 3600,
    .helper_nodes_height = 0,
    .hash_lock_height = 0,
    .activation_rules = {},
    .activation_window = 144,
    .activation_threshold = 101,
    .ffg_epoch_length = 5,
    .ffg_committee_skip = 2,
    .ffg_activation_delay = 1,
    .ffg_withdrawal_delay = 4,
    .ffg_churn_floor = 1'000'000'000,
    .ffg_churn_bps = 5000,
    .ffg_settle_depth = 10,
    .ffg_switch_epochs = 2,
    .ffg_min_validators = 3,
    .ffg_min_total_stake = 3'000'000'000,
    .ffg_jail_missed_epochs = 2,
    .ffg_pending_epochs = 4,
    .ffg_inactivity_bias = 4,
    .ffg_inactivity_recovery = 16,
    .ffg_leak_after_epochs = 4,
    .ffg_inactivity_quotient = 16,
    .max_block_attestations = 64,
    .max_block_evidence = 4,
    .max_evidence_keys = 64,
    .max_block_signatures = 512,
    .ffg_domain = 1,
    .reorg_depth_limit = 60,
    .work_share_bps = 0,
};

// Indexed by the network's number.
constexpr const Params* kRecords[] = {&kMainnet, &kTestnet, &kRegtest};

// What the rules divide by or subtract must hold in every record.
constexpr bool sound(const Params& p) {
  // stake_period is a divisor in first_voting_height. The epoch length must be strictly greater
  // than the skip so that their difference stays above zero; the closest record is regtest with 5
  // against 2.
  return p.stake_period != 0 && p.target_spacing != 0 && p.algo_spacing != 0 &&
         p.ffg_epoch_length > p.ffg_committee_skip && p.ffg_inactivity_quotient != 0 &&
         p.activation_threshold <= p.activation_window;
}
// A bad value stops the build, so no running node ever starts with such a record.
static_assert(sound(kMainnet) && sound(kTestnet) && sound(kRegtest));
// for_network picks a record by position, so two entries swapped in kRecords would give one
// network the other's rules. This makes the swap a build error.
static_assert(kRecords[0]->network == Network::Mainnet && kRecords[1]->network == Network::Testnet &&
              kRecords[2]->network == Network::Regtest);

}  // namespace

// The reference is to a constant with static storage, so callers may keep it for as long as the
// program runs.
const Params& Params::for_network(Network n) {
  auto i = static_cast<std::size_t>(n);
  // Names and wire bytes only ever give the three values; anything else is a
  // cast gone wrong, never quietly another network.
  if (i >= std::size(kRecords)) TW_FATAL("no parameter record for network number " + std::to_string(i));
  return *kRecords[i];
}

// Rounds the start height up to a whole stake period, then applies the floor. With a start of 25
// and a period of 10, c is 2 + 1 = 3 and h is 30. Mainnet's 20160 is already 140 periods of 144
// and stays as it is. The floor itself isn't rounded, so it should be a multiple of the period
// too, as it is in all three records.
uint64_t Params::first_voting_height() const {
  // Adds 1 for a remainder instead of adding stake_period - 1 before dividing, as that sum could
  // overflow for a height near the 64-bit limit.
  uint64_t c = voting_start_height / stake_period + (voting_start_height % stake_period != 0);
  uint64_t h;
  // Rounding up can pass 64 bits, as with a start of kNeverHeight if that is near the limit. The
  // greatest height is returned then, where a wrapped product would start voting far too early.
  if (__builtin_mul_overflow(c, stake_period, &h)) return std::numeric_limits<uint64_t>::max();
  return std::max(h, voting_start_floor);
}

// A share of the total in basis points, but never less than the floor. On mainnet 2 basis points
// of 10,000,000,000,000 are 2,000,000,000, above the floor of 1,000,000,000; below a total of
// 5,000,000,000,000 the floor decides.
uint64_t Params::churn_limit(uint64_t total_stake) const {
  // Cannot exceed the total while the basis points stay at most 10,000.
  uint64_t share = common::amount::mul_div(total_stake, ffg_churn_bps, 10'000)
                       .value_or(std::numeric_limits<uint64_t>::max());
  // When mul_div gives no value, share is the 64-bit maximum and wins here, so a failed
  // calculation leaves churn unlimited and doesn't drop it to the floor.
  return std::max(ffg_churn_floor, share);
}

}  // namespace tallwick::consensus
