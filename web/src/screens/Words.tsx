import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { ALREADY_CONFIRMED } from '@tallwick/core';
import { useAction } from '../hooks';
import { call, errorText } from '../invoke';
import { go, refreshStatus } from '../state';
import { ErrorLine, Field, Title } from '../ui';

// The window is asked to keep its content out of screen captures while the
// words show; its answer carries nothing, so it is not waited for.
function protect(on: boolean): void {
  call('set_screen_protected', { on }).catch(() => {});
}

export function Words() {
  const step = useSignal<'words' | 'quiz'>('words');
  return step.value === 'words' ? <ShowWords onDone={() => (step.value = 'quiz')} /> : <Quiz onBack={() => (step.value = 'words')} />;
}

function ShowWords(props: { onDone: () => void }) {
  const words = useSignal<string[] | null>(null);
  const error = useSignal<string | null>(null);
  useEffect(() => {
    let live = true;
    protect(true);
    call('backup_words', {}).then(
      (w) => {
        if (live) words.value = w;
      },
      (e) => {
        if (!live) return;
        if (errorText(e) === ALREADY_CONFIRMED) go('home');
        else error.value = errorText(e);
      },
    );
    return () => {
      live = false;
      words.value = null;
      protect(false);
    };
  }, []);
  return (
    <main class="panel" data-screen="words">
      <Title>Your recovery words</Title>
      <p>Write these words on paper, in this order, and keep it somewhere safe. Anyone with them can take your money; Tallwick never asks for them.</p>
      <ErrorLine text={error.value} />
      {words.value && (
        <ol class="words" aria-label="Recovery words">
          {words.value.map((w, i) => (
            <li key={i}>
              <span class="n">{i + 1}</span> <span class="w">{w}</span>
            </li>
          ))}
        </ol>
      )}
      <div class="actions">
        <button type="button" class="primary" disabled={!words.value} onClick={props.onDone}>
          I have written them down
        </button>
        <button type="button" onClick={() => go('home')}>
          Not now
        </button>
      </div>
    </main>
  );
}

function Quiz(props: { onBack: () => void }) {
  const positions = useSignal<number[] | null>(null);
  const answers = useSignal<string[]>([]);
  const wrong = useSignal(false);
  const action = useAction();
  useEffect(() => {
    void action.run(async () => {
      const p = await call('backup_quiz', {});
      answers.value = p.map(() => '');
      positions.value = p;
    });
  }, []);
  const submit = (e: Event) => {
    e.preventDefault();
    wrong.value = false;
    void action.run(async () => {
      const ok = await call('confirm_backup', { answers: answers.value });
      if (!ok) {
        wrong.value = true;
        return;
      }
      answers.value = [];
      await refreshStatus();
      go('home');
    });
  };
  return (
    <main class="panel narrow" data-screen="quiz">
      <Title>Check your recovery words</Title>
      <p>Type the words asked for, from your paper.</p>
      <form onSubmit={submit}>
        {positions.value?.map((p, i) => (
          <QuizField key={p} position={p} index={i} answers={answers} />
        ))}
        {wrong.value && (
          <p class="error" role="alert">
            Those words do not match your recovery words. Check your paper and try again.
          </p>
        )}
        <ErrorLine text={action.error.value} />
        <div class="actions">
          <button type="submit" class="primary" disabled={action.busy.value || !positions.value}>
            Check
          </button>
          <button type="button" onClick={props.onBack}>
            Show the words again
          </button>
        </div>
      </form>
    </main>
  );
}

function QuizField(props: { position: number; index: number; answers: { value: string[] } }) {
  const value = useSignal(props.answers.value[props.index] ?? '');
  useEffect(
    () =>
      value.subscribe((v) => {
        const next = props.answers.value.slice();
        next[props.index] = v;
        props.answers.value = next;
      }),
    [],
  );
  return <Field label={`Word ${props.position}`} value={value} name={`word-${props.position}`} />;
}
