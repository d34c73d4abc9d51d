import { useSignal } from '@preact/signals';

import { useAction } from '../hooks';
import { call, errorText } from '../invoke';
import type { SendPreview } from '@tallwick/core';
import { ErrorLine, Field, Figure, Title } from '../ui';

type Step = 'form' | 'preview' | 'waiting' | 'sent';

export function Send() {
  const address = useSignal('');
  const amount = useSignal('');
  const problem = useSignal<string | null>(null);
  const preview = useSignal<SendPreview | null>(null);
  const txid = useSignal<string | null>(null);
  const step = useSignal<Step>('form');
  const action = useAction();

  // Says early when the typed address is not one; the core decides again
  // when the payment is prepared.
  const checkAddress = () => {
    const typed = address.value;
    if (typed.trim() === '') {
      problem.value = null;
      return;
    }
    call('check_address', { address: typed }).then(
      (c) => {
        if (address.value === typed) problem.value = c.valid ? null : c.problem;
      },
      () => {},
    );
  };

  const review = (e: Event) => {
    e.preventDefault();
    void action.run(async () => {
      // Both go exactly as typed: the core reads the amount itself.
      preview.value = await call('prepare_send', { address: address.value, amount: amount.value });
      step.value = 'preview';
    });
  };

  const confirm = () => {
    action.error.value = null;
    step.value = 'waiting';
    call('confirm_send', {}).then(
      (id) => {
        txid.value = id;
        step.value = 'sent';
      },
      (e) => {
        action.error.value = errorText(e);
        step.value = 'preview';
      },
    );
  };

  const cancel = () => {
    call('cancel_send', {}).catch(() => {});
    preview.value = null;
    action.error.value = null;
    step.value = 'form';
  };

  const again = () => {
    address.value = '';
    amount.value = '';
    preview.value = null;
    txid.value = null;
    problem.value = null;
    step.value = 'form';
  };

  const p = preview.value;
  return (
    <main class="panel narrow" data-screen="send">
      <Title>Send TLWK</Title>
      {step.value === 'form' && (
        <form onSubmit={review}>
          <Field label="Pay to address" value={address} onBlur={checkAddress} name="address" />
          <ErrorLine text={problem.value} />
          <Field label="Amount (TLWK)" value={amount} inputMode="decimal" name="amount" hint="For example 1.5" />
          <ErrorLine text={action.error.value} />
          <div class="actions">
            <button type="submit" class="primary" disabled={action.busy.value}>
              Review the payment
            </button>
          </div>
        </form>
      )}
      {(step.value === 'preview' || step.value === 'waiting') && p && (
        <section aria-label="Payment to confirm" class="preview">
          <dl class="figures">
            <Figure name="to" label="To" value={<span class="mono">{p.to_name ? `${p.to_name} (${p.address})` : p.address}</span>} />
            <Figure name="amount" label="Amount" value={`${p.amount} TLWK`} />
            {!p.needs_wait && <Figure name="fee" label="Fee" value={`${p.fee} TLWK`} />}
            {!p.needs_wait && <Figure name="total" label="Total" value={`${p.total} TLWK`} />}
          </dl>
          {p.new_recipient && <p class="warning">You have not paid this address before. Check every character with the person you pay.</p>}
          {p.lookalike_of && (
            <p class="warning">
              This address looks like <span class="mono">{p.lookalike_of}</span>, which you know, but it is a different address.
            </p>
          )}
          {p.high_fee && <p class="warning">The fee is high for this amount.</p>}
          {p.cancels_dropped && <p class="warning">This payment spends money that an earlier payment, dropped by the network, also spent.</p>}
          {p.choices_dropped && <p class="note">Your coin and fee choices could not be used for this payment.</p>}
          {p.needs_wait && <p class="warning">This payment has to wait before it can be sent, so it cannot be sent now.</p>}
          <ErrorLine text={action.error.value} />
          {step.value === 'waiting' ? (
            <p class="waiting" role="status">
              Waiting for your approval. Answer the window that opened to send or stop this payment.
            </p>
          ) : (
            <div class="actions">
              <button type="button" class="primary" onClick={confirm} disabled={p.needs_wait}>
                Send
              </button>
              <button type="button" onClick={cancel}>
                Cancel
              </button>
            </div>
          )}
        </section>
      )}
      {step.value === 'sent' && (
        <section aria-label="Payment sent" class="sent">
          <p class="ok" role="status">
            The payment was sent to the network.
          </p>
          <div class="field">
            <label for="sent-txid">Transaction ID</label>
            <input id="sent-txid" readOnly value={txid.value ?? ''} class="mono" />
          </div>
          <div class="actions">
            <button type="button" onClick={again}>
              Make another payment
            </button>
          </div>
        </section>
      )}
    </main>
  );
}
