// A page in linkedom's document, a fake core answering from a table of
// replies, and a hand-driven clock for the pollers.
import { parseHTML } from 'linkedom';
import { render } from 'preact';
import { act } from 'preact/test-utils';

import type { CommandName, ReplyOf } from '@tallwick/core';

import { App } from '../src/App';
import { setPollEnv, type Timers, type Visibility } from '../src/poller';
import { resetState, start } from '../src/state';

const dom = parseHTML('<!DOCTYPE html><html><head></head><body><div id="app"></div></body></html>');
const g = globalThis as Record<string, unknown>;
for (const key of ['window', 'document', 'Node', 'Event', 'HTMLElement', 'HTMLInputElement', 'SVGElement']) {
  g[key] = (dom as unknown as Record<string, unknown>)[key] ?? (dom.window as unknown as Record<string, unknown>)[key];
}

export type Answer<R = unknown> = { ok: R } | { error: unknown };
export type Handler<R = unknown> = (args: Record<string, unknown>) => Answer<R> | Promise<Answer<R>>;
// Each command's handler answers the record the core declares for it.
export type Table = { [N in CommandName]?: Handler<ReplyOf<N>> };

export interface Call {
  name: string;
  args: Record<string, unknown>;
}

// Answers each command from its table entry; a command without one is an
// error the test sees in the call list.
export class FakeCore {
  calls: Call[] = [];
  inFlight = 0;
  constructor(public table: Table) {}

  invoke = async (name: string, args?: unknown): Promise<unknown> => {
    const a = (args ?? {}) as Record<string, unknown>;
    this.calls.push({ name, args: a });
    const handler = (this.table as Record<string, Handler>)[name];
    if (!handler) throw `Command ${name} not found`;
    this.inFlight++;
    try {
      const answer = await handler(a);
      if ('error' in answer) throw answer.error;
      return answer.ok;
    } finally {
      this.inFlight--;
    }
  };

  named(name: string): Call[] {
    return this.calls.filter((c) => c.name === name);
  }
}

export const ok =
  <R,>(value: R): Handler<R> =>
  () => ({ ok: value });
// A reply the core would not write (an older core's, or a broken one).
export const okAny = (value: unknown): Handler<never> => () => ({ ok: value as never });
export const fails = (text: unknown): Handler<never> => () => ({ error: text });

// A reply the test gives later.
export function deferred(): { handler: Handler<never>; resolve: (a: Answer) => void } {
  let resolve: (a: Answer) => void = () => {};
  const p = new Promise<Answer>((r) => (resolve = r));
  return { handler: () => p as Promise<Answer<never>>, resolve };
}

export class ManualClock implements Timers {
  now = 0;
  private next = 1;
  private due = new Map<number, { at: number; fn: () => void }>();
  set(fn: () => void, ms: number): unknown {
    const id = this.next++;
    this.due.set(id, { at: this.now + ms, fn });
    return id;
  }
  clear(handle: unknown): void {
    this.due.delete(handle as number);
  }
  pending(): number {
    return this.due.size;
  }
  // Runs every timer due by now + ms, in time order.
  advance(ms: number): void {
    const end = this.now + ms;
    for (;;) {
      let first: [number, { at: number; fn: () => void }] | null = null;
      for (const e of this.due) if (e[1].at <= end && (!first || e[1].at < first[1].at)) first = e;
      if (!first) break;
      this.due.delete(first[0]);
      this.now = first[1].at;
      first[1].fn();
    }
    this.now = end;
  }
}

export class FakeVisibility implements Visibility {
  isHidden = false;
  private listeners = new Set<() => void>();
  hidden(): boolean {
    return this.isHidden;
  }
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  set(hidden: boolean): void {
    this.isHidden = hidden;
    for (const l of [...this.listeners]) l();
  }
}

export const root = (): HTMLElement => document.getElementById('app') as HTMLElement;

// Lets answers arrive and effects run, a bounded number of rounds.
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

export interface Page {
  core: FakeCore;
  clock: ManualClock;
  visibility: FakeVisibility;
}

export async function openPage(table: Table): Promise<Page> {
  await act(() => render(null, root()));
  resetState();
  const core = new FakeCore(table);
  const clock = new ManualClock();
  const visibility = new FakeVisibility();
  setPollEnv({ timers: clock, visibility });
  (window as unknown as { __tw_invoke: unknown }).__tw_invoke = core.invoke;
  await act(() => render(<App />, root()));
  await act(async () => {
    await start();
  });
  await settle();
  return { core, clock, visibility };
}

export function text(): string {
  return (root().textContent ?? '').replace(/\s+/g, ' ');
}

export function shown(): string | null {
  return root().querySelector('[data-screen]')?.getAttribute('data-screen') ?? null;
}

export function byText(selector: string, words: string): HTMLElement {
  const all = [...root().querySelectorAll(selector)] as HTMLElement[];
  const found = all.find((e) => (e.textContent ?? '').replace(/\s+/g, ' ').trim() === words);
  if (!found) throw new Error(`no ${selector} "${words}" among: ${all.map((e) => e.textContent).join(' | ')}`);
  return found;
}

export async function click(selector: string, words: string): Promise<void> {
  const el = byText(selector, words);
  await act(() => {
    el.dispatchEvent(new (window as unknown as { Event: typeof Event }).Event('click', { bubbles: true }));
  });
  await settle();
}

function labelled(label: string): HTMLInputElement {
  const l = [...root().querySelectorAll('label')].find((e) => e.textContent === label);
  if (!l) throw new Error(`no field labelled "${label}"`);
  const input = root().querySelector(`#${l.getAttribute('for')}`) as HTMLInputElement | null;
  if (!input) throw new Error(`label "${label}" names no input`);
  return input;
}

export async function type(label: string, value: string): Promise<void> {
  const input = labelled(label);
  await act(() => {
    input.value = value;
    input.dispatchEvent(new (window as unknown as { Event: typeof Event }).Event('input', { bubbles: true }));
  });
}

export async function blur(label: string): Promise<void> {
  const input = labelled(label);
  await act(() => {
    input.dispatchEvent(new (window as unknown as { Event: typeof Event }).Event('blur'));
  });
  await settle();
}

export async function submit(): Promise<void> {
  const form = root().querySelector('form');
  if (!form) throw new Error('no form on the screen');
  await act(() => {
    form.dispatchEvent(new (window as unknown as { Event: typeof Event }).Event('submit', { bubbles: true, cancelable: true }));
  });
  await settle();
}

export function alerts(): string[] {
  return [...root().querySelectorAll('[role=alert]')].map((e) => (e.textContent ?? '').trim());
}
