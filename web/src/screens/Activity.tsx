import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { localTime } from '../format';
import { useAction } from '../hooks';
import { call } from '../invoke';
import type { LogEntry } from '@tallwick/core';
import { ErrorLine, Title } from '../ui';

export function Activity() {
  const entries = useSignal<LogEntry[] | null>(null);
  const load = useAction();
  const refresh = () =>
    load.run(async () => {
      entries.value = await call('logs', {});
    });
  useEffect(() => {
    void refresh();
  }, []);
  const list = entries.value;
  return (
    <main class="panel" data-screen="activity">
      <div class="row">
        <Title>Activity log</Title>
        <button type="button" onClick={() => void refresh()} disabled={load.busy.value}>
          Refresh
        </button>
      </div>
      <ErrorLine text={load.error.value} />
      {list && list.length === 0 && <p class="quiet">Nothing has happened yet.</p>}
      {list && list.length > 0 && (
        <ol class="log" reversed>
          {list
            .map((e, i) => ({ e, i }))
            .reverse()
            .map(({ e, i }) => (
              <li key={i}>
                <time>{localTime(e.time)}</time> {e.text}
              </li>
            ))}
        </ol>
      )}
    </main>
  );
}
