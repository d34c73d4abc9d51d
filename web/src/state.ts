// What the whole page shares: the screen shown, the last status and version,
// and the steps that move between screens.
import { computed, signal } from '@preact/signals';

import { call, errorText, onLocked } from './invoke';
import type { AppStatus, AppVersion } from '@tallwick/core';

export type Screen =
  | 'loading'
  | 'failed'
  | 'welcome'
  | 'create'
  | 'restore'
  | 'words'
  | 'unlock'
  | 'home'
  | 'receive'
  | 'send'
  | 'history'
  | 'node'
  | 'activity';

// Screens that show the open wallet; the locked sentence leaves them.
export const WALLET_SCREENS: readonly Screen[] = ['words', 'home', 'receive', 'send', 'history', 'node', 'activity'];

export const screen = signal<Screen>('loading');
export const status = signal<AppStatus | null>(null);
// An older core answers the bare version text.
export const version = signal<AppVersion | string | null>(null);
export const startError = signal<string | null>(null);

export const network = computed<string | null>(() => {
  const v = version.value;
  if (v !== null && typeof v === 'object' && typeof v.network === 'string') return v.network;
  return status.value?.network ?? null;
});

export const versionText = computed<string | null>(() => {
  const v = version.value;
  if (typeof v === 'string') return v;
  if (v !== null && typeof v === 'object' && typeof v.version === 'string') return v.version;
  return null;
});

// Test blocks are offered only where the core itself says it runs regtest.
export const regtest = computed(() => {
  const v = version.value;
  return v !== null && typeof v === 'object' && v.network === 'regtest';
});

export function go(to: Screen): void {
  screen.value = to;
}

export function screenFor(s: AppStatus): Screen {
  if (!s.wallet_exists) return 'welcome';
  if (!s.unlocked) return 'unlock';
  return 'home';
}

export async function refreshStatus(): Promise<AppStatus | null> {
  try {
    const s = await call('status', {});
    status.value = s;
    startError.value = null;
    return s;
  } catch (e) {
    startError.value = errorText(e);
    return null;
  }
}

// Asks the status and shows the screen it calls for.
export async function gate(): Promise<void> {
  const s = await refreshStatus();
  screen.value = s ? screenFor(s) : 'failed';
}

let offsetSent = false;

function localOffsetMinutes(): number {
  // getTimezoneOffset is UTC minus local time; the core wants local minus UTC.
  return -new Date().getTimezoneOffset();
}

export async function start(): Promise<void> {
  onLocked(() => {
    if (status.value) status.value = { ...status.value, unlocked: false };
    if (WALLET_SCREENS.includes(screen.value)) screen.value = 'unlock';
  });
  const versionAsked = call('app_version', {}).then(
    (v) => {
      version.value = v;
    },
    () => {},
  );
  if (!offsetSent) {
    offsetSent = true;
    call('set_utc_offset', { minutes: localOffsetMinutes() }).catch(() => {});
  }
  await Promise.all([versionAsked, gate()]);
}

// For tests: a fresh page in the same process.
export function resetState(): void {
  screen.value = 'loading';
  status.value = null;
  version.value = null;
  startError.value = null;
  offsetSent = false;
}
