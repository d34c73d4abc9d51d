// The page's one way to the core: window.__tw_invoke, looked up at each call
// so that a test can put its own table in place.
import type { ArgsOf, CommandName, ReplyOf } from './records';

export const LOCKED = 'The wallet is locked. Enter your password to open it.';
const UNREADABLE = 'Something went wrong. Please try again.';

declare global {
  interface Window {
    __tw_invoke?: (name: string, args?: unknown, headers?: Record<string, string>) => Promise<unknown>;
  }
}

let lockedHandler: () => void = () => {};

// Called whenever any command answers the locked sentence, so the page can
// go back to the unlock screen from wherever it is.
export function onLocked(fn: () => void): void {
  lockedHandler = fn;
}

// The core's refusals are sentences; anything else is shown as the generic one.
export function errorText(e: unknown): string {
  if (typeof e === 'string' && e.length > 0) return e;
  return UNREADABLE;
}

export async function call<N extends CommandName>(name: N, args: ArgsOf<N>): Promise<ReplyOf<N>> {
  const invoke = window.__tw_invoke;
  if (!invoke) throw UNREADABLE;
  try {
    return (await invoke(name, args)) as ReplyOf<N>;
  } catch (e) {
    const text = errorText(e);
    if (text === LOCKED) lockedHandler();
    throw text;
  }
}
