// Repeats one request: never two of it at a time, the next one a full period
// after the last answer, and none while the document is hidden.

export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(handle: unknown): void;
}

export interface Visibility {
  hidden(): boolean;
  subscribe(fn: () => void): () => void;
}

export const realTimers: Timers = {
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
};

export const documentVisibility: Visibility = {
  hidden: () => typeof document !== 'undefined' && document.hidden === true,
  subscribe(fn) {
    if (typeof document === 'undefined') return () => {};
    document.addEventListener('visibilitychange', fn);
    return () => document.removeEventListener('visibilitychange', fn);
  },
};

export interface PollEnv {
  timers: Timers;
  visibility: Visibility;
}

let env: PollEnv = { timers: realTimers, visibility: documentVisibility };

// Tests drive the pollers with their own clock and visibility.
export function setPollEnv(e: PollEnv): void {
  env = e;
}

export class Poller<T> {
  private running = false;
  private inFlight = false;
  private again = false;
  private timer: unknown = null;
  private unsubscribe: () => void = () => {};
  private readonly env: PollEnv;

  constructor(
    private readonly request: () => Promise<T>,
    private readonly periodMs: number,
    private readonly onResult: (value: T) => void,
    private readonly onError: (text: unknown) => void,
    environment?: PollEnv,
  ) {
    this.env = environment ?? env;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    this.unsubscribe = this.env.visibility.subscribe(() => this.visibilityChanged());
    this.tick();
  }

  stop(): void {
    this.running = false;
    this.clearTimer();
    this.unsubscribe();
    this.unsubscribe = () => {};
  }

  // Asks at once (after an action that changed what the request shows); an
  // answer still on its way is waited for first.
  now(): void {
    if (this.inFlight) {
      this.again = true;
      return;
    }
    this.tick();
  }

  private tick(): void {
    if (!this.running || this.inFlight || this.env.visibility.hidden()) return;
    this.clearTimer();
    this.inFlight = true;
    this.request().then(
      (value) => this.settle(() => this.onResult(value)),
      (e) => this.settle(() => this.onError(e)),
    );
  }

  private settle(deliver: () => void): void {
    this.inFlight = false;
    if (!this.running) return;
    deliver();
    if (!this.running) return;
    if (this.again) {
      this.again = false;
      this.tick();
      return;
    }
    this.schedule();
  }

  private schedule(): void {
    this.clearTimer();
    if (!this.running || this.env.visibility.hidden()) return;
    this.timer = this.env.timers.set(() => {
      this.timer = null;
      this.tick();
    }, this.periodMs);
  }

  private clearTimer(): void {
    if (this.timer !== null) {
      this.env.timers.clear(this.timer);
      this.timer = null;
    }
  }

  private visibilityChanged(): void {
    if (!this.running) return;
    if (this.env.visibility.hidden()) {
      this.clearTimer();
    } else if (!this.inFlight) {
      this.tick();
    }
  }
}

// The periods of the core's own loops, which polling never outpaces.
export const OVERVIEW_MS = 2000;
export const NOTICES_MS = 10000;
export const NODE_INFO_MS = 3000;
