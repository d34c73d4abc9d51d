import { useSignal } from '@preact/signals';
import { useEffect, useRef } from 'preact/hooks';

import { errorText } from './invoke';
import { Poller } from './poller';

// A repeated request tied to the component's life: it starts when the
// component shows and stops when it goes.
export function usePoll<T>(fetch: () => Promise<T>, periodMs: number) {
  const data = useSignal<T | null>(null);
  const error = useSignal<string | null>(null);
  const poller = useRef<Poller<T> | null>(null);
  useEffect(() => {
    const p = new Poller<T>(
      fetch,
      periodMs,
      (value) => {
        data.value = value;
        error.value = null;
      },
      (e) => {
        error.value = errorText(e);
      },
    );
    poller.current = p;
    p.start();
    return () => p.stop();
  }, []);
  return { data, error, now: () => poller.current?.now() };
}

// One user action at a time, with its error sentence kept for showing.
export function useAction() {
  const busy = useSignal(false);
  const error = useSignal<string | null>(null);
  const run = async (work: () => Promise<void>): Promise<void> => {
    if (busy.value) return;
    busy.value = true;
    error.value = null;
    try {
      await work();
    } catch (e) {
      error.value = errorText(e);
    } finally {
      busy.value = false;
    }
  };
  return { busy, error, run };
}
