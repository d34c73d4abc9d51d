import { useSignal } from '@preact/signals';

import { useAction } from '../hooks';
import { call } from '../invoke';
import { gate } from '../state';
import { ErrorLine, Field, Title } from '../ui';

export function Unlock() {
  const password = useSignal('');
  const action = useAction();
  const submit = (e: Event) => {
    e.preventDefault();
    void action.run(async () => {
      try {
        await call('unlock', { password: password.value });
      } finally {
        password.value = '';
      }
      await gate();
    });
  };
  return (
    <main class="panel narrow" data-screen="unlock">
      <Title>Unlock your wallet</Title>
      <form onSubmit={submit}>
        <Field label="Password" type="password" value={password} autocomplete="current-password" name="password" />
        <ErrorLine text={action.error.value} />
        <div class="actions">
          <button type="submit" class="primary" disabled={action.busy.value}>
            {action.busy.value ? 'Unlocking…' : 'Unlock'}
          </button>
        </div>
      </form>
    </main>
  );
}
