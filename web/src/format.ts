// Small texts the page builds around the core's values.
import type { ConnectionState, HistoryRow, TransactionDetails } from '@tallwick/core';

export function localTime(unixSeconds: number): string {
  if (!unixSeconds) return '';
  return new Date(unixSeconds * 1000).toLocaleString();
}

export const CONNECTION_TEXT: Record<ConnectionState, string> = {
  ok: 'Connected',
  syncing: 'Catching up with the network',
  offline: 'Offline',
  stuck: 'No new blocks for a while',
};

export function connectionText(state: string): string {
  return (CONNECTION_TEXT as Record<string, string>)[state] ?? state;
}

export function rowKind(row: HistoryRow): string {
  if (row.mined) return 'Mined';
  if (row.staking_reward) return 'Staking reward';
  if (row.staking === 'staked') return 'Staked';
  if (row.staking === 'unstaked') return 'Unstaked';
  if (row.to_self) return 'To yourself';
  return row.outgoing ? 'Sent' : 'Received';
}

export const DETAIL_KIND: Record<TransactionDetails['kind'], string> = {
  sent: 'Sent',
  sent_to_self: 'Sent to yourself',
  staked: 'Staked',
  unstaked: 'Unstaked',
  staking_reward: 'Staking reward',
  mined: 'Mined',
  received: 'Received',
};

export function confirmationsText(n: number): string {
  if (n === 0) return 'Not confirmed yet';
  return n === 1 ? '1 confirmation' : `${n} confirmations`;
}
