import type { Signal } from '@preact/signals';
import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';

let fieldCount = 0;

// A labelled input bound to a signal.
export function Field(props: {
  label: string;
  value: Signal<string>;
  type?: 'text' | 'password';
  hint?: string;
  autocomplete?: string;
  inputMode?: 'text' | 'decimal' | 'numeric';
  multiline?: boolean;
  onBlur?: () => void;
  name?: string;
}) {
  const idRef = useRef<string | null>(null);
  if (idRef.current === null) idRef.current = `f${++fieldCount}`;
  const id = idRef.current;
  const common = {
    id,
    name: props.name,
    value: props.value.value,
    spellcheck: false,
    autocomplete: props.autocomplete ?? 'off',
    'aria-describedby': props.hint ? `${id}-hint` : undefined,
    onInput: (e: Event) => {
      props.value.value = (e.currentTarget as HTMLInputElement).value;
    },
    onBlur: props.onBlur,
  };
  return (
    <div class="field">
      <label for={id}>{props.label}</label>
      {props.multiline ? (
        <textarea {...common} rows={4} />
      ) : props.type === 'password' ? (
        <input {...common} type="password" />
      ) : (
        <input {...common} type="text" inputMode={props.inputMode} />
      )}
      {props.hint && (
        <p class="hint" id={`${id}-hint`}>
          {props.hint}
        </p>
      )}
    </div>
  );
}

export function ErrorLine(props: { text: string | null }) {
  if (!props.text) return null;
  return (
    <p class="error" role="alert">
      {props.text}
    </p>
  );
}

// A screen's title; it takes the focus when the screen opens, so keyboard
// and screen-reader users start at the top of what changed.
export function Title(props: { children: ComponentChildren }) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    ref.current?.focus?.();
  }, []);
  return (
    <h1 tabIndex={-1} ref={ref}>
      {props.children}
    </h1>
  );
}

export function Figure(props: { label: string; value: ComponentChildren; name?: string }) {
  return (
    <div class="figure" data-name={props.name}>
      <dt>{props.label}</dt>
      <dd>{props.value}</dd>
    </div>
  );
}
