import { go } from '../state';
import { Title } from '../ui';

export function Welcome() {
  return (
    <main class="panel narrow" data-screen="welcome">
      <Title>Welcome to Tallwick</Title>
      <p>A wallet for TLWK that runs its own node on this computer. Start with a new wallet, or bring back one you have the recovery words of.</p>
      <div class="actions column">
        <button type="button" class="primary" onClick={() => go('create')}>
          Create a new wallet
        </button>
        <button type="button" onClick={() => go('restore')}>
          Restore from recovery words
        </button>
      </div>
    </main>
  );
}
