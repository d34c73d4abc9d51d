import { useSignal } from '@preact/signals';

import { useAction } from '../hooks';
import { call } from '../invoke';
import { go, gate } from '../state';
import { ErrorLine, Field, Title } from '../ui';

export function Restore() {
  const phrase = useSignal('');
  const password = useSignal('');
  const repeat = useSignal('');
  const checked = useSignal<string | null>(null);
  const check = useAction();
  const action = useAction();
  const checkWords = () =>
    check.run(async () => {
      checked.value = null;
      const count = await call('check_recovery_words', { phrase: phrase.value });
      checked.value = `These ${count} words form a valid recovery phrase.`;
    });
  const submit = (e: Event) => {
    e.preventDefault();
    if (password.value !== repeat.value) {
      action.error.value = 'The two passwords are not the same.';
      return;
    }
    void action.run(async () => {
      await call('restore_wallet', { phrase: phrase.value, password: password.value });
      phrase.value = '';
      password.value = '';
      repeat.value = '';
      await gate();
    });
  };
  return (
    <main class="panel narrow" data-screen="restore">
      <Title>Restore from recovery words</Title>
      <form onSubmit={submit}>
        <Field label="Recovery words" value={phrase} multiline hint="12 or 24 words, in order, separated by spaces." name="phrase" />
        <div class="actions">
          <button type="button" onClick={() => void checkWords()} disabled={check.busy.value}>
            Check the words
          </button>
        </div>
        {checked.value && (
          <p class="ok" role="status">
            {checked.value}
          </p>
        )}
        <ErrorLine text={check.error.value} />
        <Field label="New password" type="password" value={password} autocomplete="new-password" name="password" />
        <Field label="New password again" type="password" value={repeat} autocomplete="new-password" name="repeat" />
        <ErrorLine text={action.error.value} />
        <div class="actions">
          <button type="submit" class="primary" disabled={action.busy.value}>
            {action.busy.value ? 'Restoring…' : 'Restore the wallet'}
          </button>
          <button type="button" onClick={() => go('welcome')} disabled={action.busy.value}>
            Back
          </button>
        </div>
      </form>
    </main>
  );
}
