import { useEffect } from 'preact/hooks';

import { useAction } from './hooks';
import { call } from './invoke';
import { Activity } from './screens/Activity';
import { Create } from './screens/Create';
import { History } from './screens/History';
import { Home } from './screens/Home';
import { Node } from './screens/Node';
import { Receive } from './screens/Receive';
import { Restore } from './screens/Restore';
import { Send } from './screens/Send';
import { Unlock } from './screens/Unlock';
import { Welcome } from './screens/Welcome';
import { Words } from './screens/Words';
import { gate, go, network, screen, type Screen, startError, status, versionText } from './state';
import { ErrorLine, Title } from './ui';

const NAV: { to: Screen; text: string }[] = [
  { to: 'home', text: 'Home' },
  { to: 'receive', text: 'Receive' },
  { to: 'send', text: 'Send' },
  { to: 'history', text: 'History' },
  { to: 'node', text: 'Node' },
  { to: 'activity', text: 'Activity log' },
];

function Nav() {
  const lock = useAction();
  return (
    <nav aria-label="Wallet">
      <ul>
        {NAV.map((n) => (
          <li key={n.to}>
            <button type="button" aria-current={screen.value === n.to ? 'page' : undefined} onClick={() => go(n.to)}>
              {n.text}
            </button>
          </li>
        ))}
        <li class="lock">
          <button
            type="button"
            disabled={lock.busy.value}
            onClick={() =>
              void lock.run(async () => {
                await call('lock_wallet', {});
                await gate();
              })
            }
          >
            Lock
          </button>
        </li>
      </ul>
      <ErrorLine text={lock.error.value} />
    </nav>
  );
}

function Failed() {
  return (
    <main class="panel narrow" data-screen="failed">
      <Title>Tallwick could not start its wallet</Title>
      <ErrorLine text={startError.value} />
      <div class="actions">
        <button type="button" class="primary" onClick={() => void gate()}>
          Try again
        </button>
      </div>
    </main>
  );
}

function Body() {
  switch (screen.value) {
    case 'loading':
      return (
        <main class="panel narrow" data-screen="loading">
          <p role="status">Opening…</p>
        </main>
      );
    case 'failed':
      return <Failed />;
    case 'welcome':
      return <Welcome />;
    case 'create':
      return <Create />;
    case 'restore':
      return <Restore />;
    case 'words':
      return <Words />;
    case 'unlock':
      return <Unlock />;
    case 'home':
      return <Home />;
    case 'receive':
      return <Receive />;
    case 'send':
      return <Send />;
    case 'history':
      return <History />;
    case 'node':
      return <Node />;
    case 'activity':
      return <Activity />;
  }
}

const WITH_NAV: readonly Screen[] = ['home', 'receive', 'send', 'history', 'node', 'activity'];

// The look the user chose, on the root element where the styles read it.
function usePreferences() {
  const prefs = status.value?.preferences;
  useEffect(() => {
    const root = document.documentElement;
    root.dataset.theme = prefs?.theme ?? 'system';
    root.dataset.textSize = prefs?.text_size ?? 'normal';
    root.dataset.contrast = prefs?.high_contrast ? 'high' : 'normal';
  }, [prefs?.theme, prefs?.text_size, prefs?.high_contrast]);
}

export function App() {
  usePreferences();
  const withNav = WITH_NAV.includes(screen.value);
  return (
    <div class={withNav ? 'app with-nav' : 'app'}>
      <header>
        <span class="brand">Tallwick</span>
        {network.value && (
          <span class="network" data-network={network.value}>
            {network.value}
          </span>
        )}
        {versionText.value && <span class="version">version {versionText.value}</span>}
      </header>
      {withNav && <Nav />}
      <Body />
    </div>
  );
}
