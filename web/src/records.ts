// The replies of the core, key for key as it writes them. Amounts are texts
// the core has formatted; integers are plain numbers.

export type ConnectionState = 'ok' | 'syncing' | 'offline' | 'stuck';
export type FiguresSource = 'verified' | 'nodes' | 'unavailable';
export type BalanceCheck = 'own_node' | 'light_checked' | 'light_work_only';
export type NoticeKind = 'received' | 'reward' | 'security' | 'chat' | 'swap' | 'update';
export type Network = 'mainnet' | 'testnet' | 'regtest';
export type Mode = 'full' | 'light';

// An older core answers the bare version text.
export type AppVersion = { version: string; network: Network } | string;

export interface Preferences {
  advanced: boolean;
  text_size: 'normal' | 'large' | 'larger';
  notify_received: boolean;
  notify_rewards: boolean;
  notify_amounts: boolean;
  notify_chat: boolean;
  high_contrast: boolean;
  theme: 'system' | 'light' | 'dark';
  chosen: boolean;
}

export interface AppStatus {
  network: Network;
  wallet_exists: boolean;
  unlocked: boolean;
  backup_confirmed: boolean;
  preferences: Preferences;
  family_available: boolean;
  mode: Mode;
  swaps_live: boolean;
  market_open: boolean;
}

export interface LaneRate {
  algo: string;
  hashes_per_second: string;
  sample_blocks: number;
  blocks_of_last_100: number;
}

export interface NetworkFigures {
  lanes: LaneRate[];
  staked_share_bp: number | null;
  voting_share_bp: number | null;
  shares_from: FiguresSource;
  cap_in_force: boolean;
  cap_limit: number;
  cap_active_algos: number;
  cap_active_blocks: number;
}

export interface ForkApproval {
  fork: string;
  fork_height: number;
  tip: string;
  tip_height: number;
  reason: 'too_deep' | 'too_far_past_fork';
  blocks: number;
}

export interface StakeCheck {
  label: 'work_only' | 'verified';
  work_only_from: number | null;
  branch: 'up_to_date' | 'heavier_pending' | 'needs_approval';
  pending_height: number | null;
  approval: ForkApproval | null;
  upgrade_from: number | null;
  checkpoint_outdated: boolean;
  started_from: number | null;
}

export interface Overview {
  balance: string;
  spendable: string;
  not_spendable_yet: string;
  staked: string;
  unlocking: string;
  incoming: string;
  maturing: string;
  pending_change: string;
  wallet_height: number;
  chain_height: number;
  peers: number;
  connection: ConnectionState;
  last_block_time: number;
  safety_problem: boolean;
  phrase_checked: boolean;
  liquidity_pool_total: string | null;
  dev_fund_total: string | null;
  staking_apr: string | null;
  combine_suggested: boolean;
  figures: FiguresSource;
  mode: Mode;
  key_changed_nodes: number;
  stake_check: StakeCheck | null;
  finality_conflict: boolean;
  clock_lag_minutes: number | null;
  offline_too_long: boolean;
  balance_check: BalanceCheck | null;
  network: NetworkFigures | null;
  earned_24h: string;
  earned_7d: string;
}

export interface AddressQr {
  address: string;
  qr: boolean[][];
}

export interface AddressCheck {
  valid: boolean;
  problem: string | null;
}

export interface SendPreview {
  address: string;
  amount: string;
  fee: string;
  total: string;
  new_recipient: boolean;
  lookalike_of: string | null;
  to_name: string | null;
  needs_wait: boolean;
  fee_per_byte: number;
  high_fee: boolean;
  coins_chosen: number;
  choices_dropped: boolean;
  cancels_dropped: boolean;
  combines: number;
  inheritance: string | null;
}

export interface VoteTally {
  approve: number;
  of: number;
}

export interface HistoryRow {
  txid: string;
  outgoing: boolean;
  amount: string | null;
  to_self: boolean;
  fee: string | null;
  time: number;
  confirmations: number;
  mined: boolean;
  staking_reward: boolean;
  votes: VoteTally | null;
  blocks_until_spendable: number;
  staking: 'staked' | 'unstaked' | null;
  possibly_cancelled: boolean;
  final: boolean;
  inheritance: boolean;
}

export interface TransactionDetails {
  txid: string;
  kind: 'sent' | 'sent_to_self' | 'staked' | 'unstaked' | 'staking_reward' | 'mined' | 'received';
  amount: string | null;
  fee: string | null;
  total: string | null;
  time: number;
  confirmations: number;
  block: number | null;
  blocks_until_spendable: number;
  recipient: string | null;
  paid_to: string[];
  possibly_cancelled: boolean;
  final: boolean;
  blocks_until_final: number | null;
}

export interface RawInput {
  spends: string;
  yours: boolean;
  amount: string | null;
}

export interface RawOutput {
  index: number;
  amount: string;
  address: string;
  kind: 'pay' | 'stake' | 'unbonding' | 'data' | 'extension';
  yours: boolean;
  reward_address: string | null;
  reward_yours: boolean;
}

export interface RawTransactionView {
  txid: string;
  size: number;
  version: number;
  lock_time: number;
  coinbase: boolean;
  inputs: RawInput[];
  outputs: RawOutput[];
  hex: string;
}

export interface Notice {
  id: number;
  time: number;
  kind: NoticeKind;
  title: string;
  body: string;
  read: boolean;
}

export interface LogEntry {
  time: number;
  text: string;
}

export interface PeerInfo {
  id: number;
  address: string;
  inbound: boolean;
  client: boolean;
  height_at_connect: number | null;
  key: string;
}

export interface RelayKey {
  relay: string;
  key: string | null;
}

export interface NodeKeyChange {
  node: string;
  key: string;
}

export interface LastSync {
  time: number;
  height: number;
  blocks_checked: number;
  blocks_downloaded: number;
  blocks_undone: number;
}

export interface NodeInfo {
  mode: Mode;
  network: string;
  chain_height: number;
  best_block_hash: string;
  best_block_time: number;
  wallet_height: number;
  waiting_transactions: number | null;
  peers: PeerInfo[];
  own_key: string | null;
  relay_keys: RelayKey[];
  banned_nodes: string[];
  key_changed_nodes: NodeKeyChange[];
  uncertain_blocks: number;
  queue_incomplete: boolean;
  stake_check: StakeCheck | null;
  last_sync: LastSync | null;
  last_sync_error: string | null;
}

// Each command the page calls: its arguments and its reply.
export interface Commands {
  app_version: [Record<string, never>, AppVersion];
  status: [Record<string, never>, AppStatus];
  set_utc_offset: [{ minutes: number }, null];
  create_wallet: [{ password: string }, null];
  recovery_word_list: [Record<string, never>, string[]];
  check_recovery_words: [{ phrase: string }, number];
  restore_wallet: [{ phrase: string; password: string }, null];
  backup_words: [Record<string, never>, string[]];
  backup_quiz: [Record<string, never>, number[]];
  confirm_backup: [{ answers: string[] }, boolean];
  set_screen_protected: [{ on: boolean }, unknown];
  unlock: [{ password: string }, null];
  lock_wallet: [Record<string, never>, null];
  overview: [Record<string, never>, Overview];
  notices: [Record<string, never>, Notice[]];
  mark_notices_read: [Record<string, never>, null];
  logs: [Record<string, never>, LogEntry[]];
  receive: [Record<string, never>, AddressQr];
  check_address: [{ address: string }, AddressCheck];
  prepare_send: [{ address: string; amount: string }, SendPreview];
  confirm_send: [Record<string, never>, string];
  cancel_send: [Record<string, never>, null];
  history: [{ limit: number }, HistoryRow[]];
  transaction_details: [{ txid: string }, TransactionDetails | null];
  raw_transaction: [{ txid: string }, RawTransactionView | null];
  node_info: [Record<string, never>, NodeInfo];
  try_again: [Record<string, never>, boolean];
  dev_mine: [{ count: number }, number];
}

export type CommandName = keyof Commands;
export type ArgsOf<N extends CommandName> = Commands[N][0];
export type ReplyOf<N extends CommandName> = Commands[N][1];
