import { useSignal } from '@preact/signals';

import { useAction } from '../hooks';
import { call } from '../invoke';
import { go, refreshStatus } from '../state';
import { ErrorLine, Field, Title } from '../ui';

export function Create() {
  const password = useSignal('');
  const repeat = useSignal('');
  const action = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    if (password.value !== repeat.value) {
      action.error.value = 'The two passwords are not the same.';
      return;
    }
    void action.run(async () => {
      await call('create_wallet', { password: password.value });
      password.value = '';
      repeat.value = '';
      await refreshStatus();
      go('words');
    });
  };
  return (
    <main class="panel narrow" data-screen="create">
      <Title>Create a new wallet</Title>
      <p>Choose a password. It opens the wallet on this computer; your recovery words, shown next, bring it back anywhere.</p>
      <form onSubmit={submit}>
        <Field label="Password" type="password" value={password} autocomplete="new-password" name="password" />
        <Field label="Password again" type="password" value={repeat} autocomplete="new-password" name="repeat" />
        <ErrorLine text={action.error.value} />
        <div class="actions">
          <button type="submit" class="primary" disabled={action.busy.value}>
            {action.busy.value ? 'Creating…' : 'Create the wallet'}
          </button>
          <button type="button" onClick={() => go('welcome')} disabled={action.busy.value}>
            Back
          </button>
        </div>
      </form>
    </main>
  );
}
