import { call, callShared } from '../invoke';
import { connectionText, localTime } from '../format';
import { usePoll, useAction } from '../hooks';
import { NOTICES_MS, OVERVIEW_MS } from '../poller';
import { go, status } from '../state';
import { ErrorLine, Figure, Title } from '../ui';

export function Home() {
  const overview = usePoll(() => callShared('overview', {}), OVERVIEW_MS);
  const notices = usePoll(() => callShared('notices', {}), NOTICES_MS);
  const markRead = useAction();
  const o = overview.data.value;
  const list = notices.data.value ?? [];
  const unread = list.filter((n) => !n.read).length;
  return (
    <main class="panel" data-screen="home">
      <Title>Your wallet</Title>
      {status.value && !status.value.backup_confirmed && (
        <div class="banner" role="note">
          <p>Your recovery words are not confirmed yet. Without them, a lost computer means lost money.</p>
          <button type="button" onClick={() => go('words')}>
            Confirm them now
          </button>
        </div>
      )}
      <ErrorLine text={overview.error.value} />
      {o && (
        <>
          <section aria-label="Balance" class="balance">
            <p class="big" data-name="balance">
              {o.balance} <span class="unit">TLWK</span>
            </p>
            <dl class="figures">
              <Figure name="spendable" label="Spendable now" value={`${o.spendable} TLWK`} />
              <Figure name="not_spendable_yet" label="Not spendable yet" value={`${o.not_spendable_yet} TLWK`} />
              <Figure name="incoming" label="Arriving" value={`${o.incoming} TLWK`} />
              {o.staked !== '0' && <Figure name="staked" label="Staked" value={`${o.staked} TLWK`} />}
            </dl>
          </section>
          <section aria-label="Connection" class="connection">
            <dl class="figures">
              <Figure name="connection" label="Connection" value={connectionText(o.connection)} />
              <Figure name="heights" label="Blocks (wallet / chain)" value={`${o.wallet_height} / ${o.chain_height}`} />
              <Figure name="peers" label="Peers" value={String(o.peers)} />
              {o.last_block_time > 0 && <Figure name="last_block_time" label="Last block" value={localTime(o.last_block_time)} />}
            </dl>
            {o.clock_lag_minutes !== null && (
              <p class="warning">This computer's clock is {o.clock_lag_minutes} minutes behind the network. Correct it so that payments are timed right.</p>
            )}
            {o.safety_problem && <p class="warning">The spending-safety settings could not be read.</p>}
          </section>
        </>
      )}
      <section aria-labelledby="notices-title" class="notices">
        <div class="row">
          <h2 id="notices-title">Notices{unread > 0 ? ` (${unread} new)` : ''}</h2>
          {unread > 0 && (
            <button
              type="button"
              disabled={markRead.busy.value}
              onClick={() =>
                void markRead.run(async () => {
                  await call('mark_notices_read', {});
                  notices.now();
                })
              }
            >
              Mark all as read
            </button>
          )}
        </div>
        <ErrorLine text={notices.error.value ?? markRead.error.value} />
        {list.length === 0 ? (
          <p class="quiet">No notices.</p>
        ) : (
          <ul class="notice-list">
            {list.map((n) => (
              <li key={n.id} class={n.read ? 'read' : 'unread'} data-kind={n.kind}>
                <p class="title">{n.title}</p>
                <p>{n.body}</p>
                <p class="quiet">{localTime(n.time)}</p>
              </li>
            ))}
          </ul>
        )}
      </section>
    </main>
  );
}
