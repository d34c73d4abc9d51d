// Replies as the core writes them, every key present.
import type {
  AddressQr,
  AppStatus,
  HistoryRow,
  LogEntry,
  NodeInfo,
  Notice,
  Overview,
  Preferences,
  RawTransactionView,
  SendPreview,
  TransactionDetails,
} from '@tallwick/core';
import qrAddress from './testdata/qr-address.json';

export { LOCKED } from '@tallwick/core';

export const preferences: Preferences = {
  advanced: false,
  text_size: 'normal',
  notify_received: true,
  notify_rewards: false,
  notify_amounts: false,
  notify_chat: true,
  high_contrast: false,
  theme: 'system',
  chosen: false,
};

export function status(over: Partial<AppStatus> = {}): AppStatus {
  return {
    network: 'regtest',
    wallet_exists: false,
    unlocked: false,
    backup_confirmed: false,
    preferences,
    family_available: true,
    mode: 'full',
    swaps_live: true,
    market_open: false,
    ...over,
  };
}

export function overview(over: Partial<Overview> = {}): Overview {
  return {
    balance: '0',
    spendable: '0',
    not_spendable_yet: '0',
    staked: '0',
    unlocking: '0',
    incoming: '0',
    maturing: '0',
    pending_change: '0',
    wallet_height: 0,
    chain_height: 0,
    peers: 0,
    connection: 'ok',
    last_block_time: 0,
    safety_problem: false,
    phrase_checked: false,
    liquidity_pool_total: null,
    dev_fund_total: null,
    staking_apr: null,
    combine_suggested: false,
    figures: 'verified',
    mode: 'full',
    key_changed_nodes: 0,
    stake_check: null,
    finality_conflict: false,
    clock_lag_minutes: null,
    offline_too_long: false,
    balance_check: 'own_node',
    network: null,
    earned_24h: '0',
    earned_7d: '0',
    ...over,
  };
}

export const ADDRESS = qrAddress.text;
export const QR_ROWS: boolean[][] = qrAddress.rows.map((r: string) => [...r].map((c) => c === '1'));
export const receive: AddressQr = { address: ADDRESS, qr: QR_ROWS };

export const OTHER = 'rtlwk1qz9y8x7w6v5u4t3s2r1q0p9n8m7l6k5j4h3g2';

export function preview(over: Partial<SendPreview> = {}): SendPreview {
  return {
    address: OTHER,
    amount: '1',
    fee: '0.00000226',
    total: '1.00000226',
    new_recipient: true,
    lookalike_of: null,
    to_name: null,
    needs_wait: false,
    fee_per_byte: 1,
    high_fee: false,
    coins_chosen: 1,
    choices_dropped: false,
    cancels_dropped: false,
    combines: 0,
    inheritance: null,
    ...over,
  };
}

export const TXID = 'a3f1c2d4e5b60718293a4b5c6d7e8f90112233445566778899aabbccddeeff00';

export function row(over: Partial<HistoryRow> = {}): HistoryRow {
  return {
    txid: TXID,
    outgoing: true,
    amount: '1',
    to_self: false,
    fee: '0.00000226',
    time: 1798000000,
    confirmations: 1,
    mined: false,
    staking_reward: false,
    votes: null,
    blocks_until_spendable: 0,
    staking: null,
    possibly_cancelled: false,
    final: false,
    inheritance: false,
    ...over,
  };
}

export const details: TransactionDetails = {
  txid: TXID,
  kind: 'sent',
  amount: '1',
  fee: '0.00000226',
  total: '1.00000226',
  time: 1798000000,
  confirmations: 1,
  block: 102,
  blocks_until_spendable: 0,
  recipient: OTHER,
  paid_to: [],
  possibly_cancelled: false,
  final: false,
  blocks_until_final: 63,
};

export const raw: RawTransactionView = {
  txid: TXID,
  size: 226,
  version: 1,
  lock_time: 0,
  coinbase: false,
  inputs: [{ spends: `${'b'.repeat(64)}:0`, yours: true, amount: '50' }],
  outputs: [
    { index: 0, amount: '1', address: OTHER, kind: 'pay', yours: false, reward_address: null, reward_yours: false },
    { index: 1, amount: '48.99999774', address: ADDRESS, kind: 'pay', yours: true, reward_address: null, reward_yours: false },
  ],
  hex: '0100000001' + 'ab'.repeat(40),
};

export function notice(over: Partial<Notice> = {}): Notice {
  return { id: 1, time: 1798000000, kind: 'received', title: 'Money arrived', body: '1 TLWK arrived.', read: false, ...over };
}

export const logs: LogEntry[] = [
  { time: 1798000000, text: 'New wallet created' },
  { time: 1798000100, text: 'A payment was sent to the network' },
];

export function nodeInfo(over: Partial<NodeInfo> = {}): NodeInfo {
  return {
    mode: 'full',
    network: 'regtest',
    chain_height: 0,
    best_block_hash: '0f'.repeat(32),
    best_block_time: 1798000000,
    wallet_height: 0,
    waiting_transactions: 0,
    peers: [],
    own_key: '02' + 'cd'.repeat(32),
    relay_keys: [],
    banned_nodes: [],
    key_changed_nodes: [],
    uncertain_blocks: 0,
    queue_incomplete: false,
    stake_check: null,
    last_sync: null,
    last_sync_error: null,
    ...over,
  };
}

export const WORDS = 'abandon ability able about above absent absorb abstract absurd abuse access accident'.split(' ');
