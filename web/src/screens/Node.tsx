import { useSignal } from '@preact/signals';

import { localTime } from '../format';
import { useAction, usePoll } from '../hooks';
import { call, callShared } from '../invoke';
import { NODE_INFO_MS } from '../poller';
import { regtest } from '../state';
import { ErrorLine, Field, Figure, Title } from '../ui';

export function Node() {
  const info = usePoll(() => callShared('node_info', {}), NODE_INFO_MS);
  const retry = useAction();
  const retryNote = useSignal<string | null>(null);
  const n = info.data.value;
  return (
    <main class="panel" data-screen="node">
      <Title>Node</Title>
      <ErrorLine text={info.error.value} />
      {n && (
        <>
          <dl class="figures">
            <Figure name="network" label="Network" value={n.network} />
            <Figure name="mode" label="Mode" value={n.mode === 'full' ? 'Full node on this computer' : 'Light client'} />
            <Figure name="heights" label="Blocks (wallet / chain)" value={`${n.wallet_height} / ${n.chain_height}`} />
            <Figure name="best_block_time" label="Last block" value={n.best_block_time ? localTime(n.best_block_time) : 'None yet'} />
            <Figure name="best_block_hash" label="Last block ID" value={<span class="mono">{n.best_block_hash}</span>} />
            {n.waiting_transactions !== null && <Figure name="waiting_transactions" label="Payments waiting for a block" value={String(n.waiting_transactions)} />}
            {n.own_key !== null && <Figure name="own_key" label="This node's key" value={<span class="mono">{n.own_key}</span>} />}
            {n.last_sync && (
              <Figure
                name="last_sync"
                label="Last sync"
                value={`${localTime(n.last_sync.time)}: height ${n.last_sync.height}, ${n.last_sync.blocks_downloaded} blocks fetched, ${n.last_sync.blocks_undone} undone`}
              />
            )}
          </dl>
          {n.last_sync_error && (
            <p class="warning" data-name="last_sync_error">
              {n.last_sync_error}
            </p>
          )}
          <section aria-labelledby="peers-title">
            <h2 id="peers-title">Connected nodes ({n.peers.length})</h2>
            {n.peers.length === 0 ? (
              <p class="quiet">No other node is connected.</p>
            ) : (
              <ul class="plain">
                {n.peers.map((p) => (
                  <li key={p.id}>
                    <span class="mono">{p.address}</span> · {p.inbound ? 'connected to us' : 'we connected'}
                    {p.height_at_connect !== null && ` · height ${p.height_at_connect} when it connected`}
                  </li>
                ))}
              </ul>
            )}
          </section>
        </>
      )}
      <div class="actions">
        <button
          type="button"
          disabled={retry.busy.value}
          onClick={() =>
            void retry.run(async () => {
              const started = await call('try_again', {});
              retryNote.value = started ? 'Connecting again…' : 'A retry started only a moment ago. Wait a few seconds.';
              info.now();
            })
          }
        >
          Try connecting again
        </button>
      </div>
      {retryNote.value && <p role="status">{retryNote.value}</p>}
      <ErrorLine text={retry.error.value} />
      {regtest.value && <DevMine onMined={() => info.now()} />}
    </main>
  );
}

const MAX_U32 = 4294967295;

function DevMine(props: { onMined: () => void }) {
  const count = useSignal('1');
  const done = useSignal<string | null>(null);
  const action = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    done.value = null;
    const text = count.value.trim();
    const n = /^[0-9]+$/.test(text) ? Number(text) : NaN;
    if (!Number.isSafeInteger(n) || n > MAX_U32) {
      action.error.value = 'Enter a whole number of blocks.';
      return;
    }
    void action.run(async () => {
      const height = await call('dev_mine', { count: n });
      done.value = `The chain is now at height ${height}.`;
      props.onMined();
    });
  };
  return (
    <section aria-labelledby="mine-title" class="dev">
      <h2 id="mine-title">Test blocks</h2>
      <p>On this private test chain you can make blocks at once; they pay your wallet.</p>
      <form onSubmit={submit}>
        <Field label="Number of blocks" value={count} inputMode="numeric" name="count" />
        <ErrorLine text={action.error.value} />
        <div class="actions">
          <button type="submit" disabled={action.busy.value}>
            {action.busy.value ? 'Making blocks…' : 'Make blocks'}
          </button>
        </div>
      </form>
      {done.value && <p role="status">{done.value}</p>}
    </section>
  );
}
