import { effect } from '@preact/signals';
import { render } from 'preact';

import { App } from './App';
import { installReport, noteFirstFrame } from './diag';
import { screen, start } from './state';

const report = installReport(window, document);
const stop = effect(() => {
  const s = screen.value;
  if (s !== 'loading') {
    noteFirstFrame(report, s);
    queueMicrotask(() => stop());
  }
});

render(<App />, document.getElementById('app')!);
void start();
