// The page's one way to the core: window.__tw_invoke, looked up at each call
// so that a test can put its own table in place.
import { type ArgsOf, type CommandName, LOCKED, type ReplyOf, UNREADABLE } from '@tallwick/core';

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

const shared = new Map<string, Promise<unknown>>();

// For the repeated reads: while one request of the command is on its way,
// every caller waits for that one instead of sending another.
export function callShared<N extends CommandName>(name: N, args: ArgsOf<N>): Promise<ReplyOf<N>> {
  const open = shared.get(name);
  if (open) return open as Promise<ReplyOf<N>>;
  const p = call(name, args).finally(() => shared.delete(name));
  shared.set(name, p);
  return p;
}
