import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { confirmationsText, DETAIL_KIND, localTime, rowKind } from '../format';
import { useAction } from '../hooks';
import { call } from '../invoke';
import type { HistoryRow, RawTransactionView, TransactionDetails } from '@tallwick/core';
import { ErrorLine, Figure, Title } from '../ui';

export const HISTORY_LIMIT = 200;

export function History() {
  const rows = useSignal<HistoryRow[] | null>(null);
  const chosen = useSignal<string | null>(null);
  const load = useAction();
  const refresh = () =>
    load.run(async () => {
      rows.value = await call('history', { limit: HISTORY_LIMIT });
    });
  useEffect(() => {
    void refresh();
  }, []);
  if (chosen.value) return <Details txid={chosen.value} onBack={() => (chosen.value = null)} />;
  const list = rows.value;
  return (
    <main class="panel" data-screen="history">
      <div class="row">
        <Title>History</Title>
        <button type="button" onClick={() => void refresh()} disabled={load.busy.value}>
          Refresh
        </button>
      </div>
      <ErrorLine text={load.error.value} />
      {list && list.length === 0 && <p class="quiet">No payments yet.</p>}
      {list && list.length > 0 && (
        <table class="history">
          <thead>
            <tr>
              <th scope="col">Date</th>
              <th scope="col">What</th>
              <th scope="col" class="num">
                Amount (TLWK)
              </th>
              <th scope="col">Confirmations</th>
              <th scope="col">
                <span class="sr">Details</span>
              </th>
            </tr>
          </thead>
          <tbody>
            {list.map((r) => (
              <tr key={r.txid} data-txid={r.txid}>
                <td>{localTime(r.time)}</td>
                <td>
                  {rowKind(r)}
                  {r.possibly_cancelled && <span class="tag">may be cancelled</span>}
                </td>
                <td class="num">{r.amount === null ? '' : `${r.outgoing ? '−' : '+'}${r.amount}`}</td>
                <td>{confirmationsText(r.confirmations)}</td>
                <td>
                  <button type="button" class="link" onClick={() => (chosen.value = r.txid)}>
                    Details<span class="sr"> of {r.txid}</span>
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </main>
  );
}

function Details(props: { txid: string; onBack: () => void }) {
  const details = useSignal<TransactionDetails | null | undefined>(undefined);
  const raw = useSignal<RawTransactionView | null | undefined>(undefined);
  const load = useAction();
  const rawLoad = useAction();
  useEffect(() => {
    void load.run(async () => {
      details.value = await call('transaction_details', { txid: props.txid });
    });
  }, []);
  const showRaw = () =>
    rawLoad.run(async () => {
      raw.value = await call('raw_transaction', { txid: props.txid });
    });
  const d = details.value;
  return (
    <main class="panel" data-screen="details">
      <div class="row">
        <Title>Payment details</Title>
        <button type="button" onClick={props.onBack}>
          Back to the history
        </button>
      </div>
      <ErrorLine text={load.error.value} />
      {d === null && <p>This transaction is not on this computer any more.</p>}
      {d && (
        <dl class="figures">
          <Figure name="kind" label="What" value={DETAIL_KIND[d.kind] ?? d.kind} />
          <Figure name="txid" label="Transaction ID" value={<span class="mono">{d.txid}</span>} />
          {d.amount !== null && <Figure name="amount" label="Amount" value={`${d.amount} TLWK`} />}
          {d.fee !== null && <Figure name="fee" label="Fee" value={`${d.fee} TLWK`} />}
          {d.total !== null && <Figure name="total" label="Total" value={`${d.total} TLWK`} />}
          <Figure name="time" label="Date" value={localTime(d.time)} />
          <Figure name="confirmations" label="Confirmations" value={confirmationsText(d.confirmations)} />
          <Figure name="block" label="Block" value={d.block === null ? 'Not in a block yet' : String(d.block)} />
          {d.recipient !== null && <Figure name="recipient" label="Paid to" value={<span class="mono">{d.recipient}</span>} />}
          {d.paid_to.length > 0 && (
            <Figure
              name="paid_to"
              label="Your addresses it pays"
              value={
                <ul class="plain mono">
                  {d.paid_to.map((a) => (
                    <li key={a}>{a}</li>
                  ))}
                </ul>
              }
            />
          )}
          {d.blocks_until_spendable > 0 && <Figure name="blocks_until_spendable" label="Spendable in" value={`${d.blocks_until_spendable} blocks`} />}
          <Figure
            name="final"
            label="Final"
            value={d.final ? 'Yes' : d.blocks_until_final === null ? 'Not yet' : `In ${d.blocks_until_final} blocks`}
          />
          {d.possibly_cancelled && <Figure name="possibly_cancelled" label="Note" value="This payment may have been cancelled by a conflicting one." />}
        </dl>
      )}
      {raw.value === undefined ? (
        <div class="actions">
          <button type="button" onClick={() => void showRaw()} disabled={rawLoad.busy.value}>
            Show the raw form
          </button>
        </div>
      ) : (
        <RawForm raw={raw.value} />
      )}
      <ErrorLine text={rawLoad.error.value} />
    </main>
  );
}

function RawForm(props: { raw: RawTransactionView | null }) {
  const r = props.raw;
  if (!r) return <p>This transaction is not on this computer any more.</p>;
  return (
    <section aria-labelledby="raw-title" class="raw">
      <h2 id="raw-title">Raw form</h2>
      <dl class="figures">
        <Figure name="size" label="Size" value={`${r.size} bytes`} />
        <Figure name="version" label="Version" value={String(r.version)} />
        <Figure name="lock_time" label="Lock time" value={String(r.lock_time)} />
        <Figure name="coinbase" label="Block reward" value={r.coinbase ? 'Yes' : 'No'} />
      </dl>
      <h3>Inputs</h3>
      {r.inputs.length === 0 ? (
        <p class="quiet">None (a block reward).</p>
      ) : (
        <ul class="plain">
          {r.inputs.map((i) => (
            <li key={i.spends} class="mono">
              {i.spends}
              {i.amount !== null && ` · ${i.amount} TLWK`}
              {i.yours && ' · yours'}
            </li>
          ))}
        </ul>
      )}
      <h3>Outputs</h3>
      <ul class="plain">
        {r.outputs.map((o) => (
          <li key={o.index} class="mono">
            {o.index}: {o.amount} TLWK to {o.address} ({o.kind}){o.yours && ' · yours'}
          </li>
        ))}
      </ul>
      <div class="field">
        <label for="raw-hex">Transaction in hex</label>
        <textarea id="raw-hex" readOnly rows={5} class="mono" value={r.hex} />
      </div>
    </section>
  );
}
