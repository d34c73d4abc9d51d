import { useSignal } from '@preact/signals';
import { useEffect } from 'preact/hooks';

import { call, errorText } from '../invoke';
import { qrDrawing } from '../qr';
import type { AddressQr } from '@tallwick/core';
import { ErrorLine, Title } from '../ui';

export function QrCode(props: { rows: unknown; label: string }) {
  const d = qrDrawing(props.rows);
  if (!d) return <p class="error">The QR code could not be drawn; use the address text.</p>;
  return (
    <svg class="qr" viewBox={`0 0 ${d.size} ${d.size}`} role="img" aria-label={props.label} shape-rendering="crispEdges">
      <rect width={d.size} height={d.size} fill="#fff" />
      <path d={d.path} fill="#000" />
    </svg>
  );
}

export function Receive() {
  const reply = useSignal<AddressQr | null>(null);
  const error = useSignal<string | null>(null);
  useEffect(() => {
    let live = true;
    call('receive', {}).then(
      (r) => {
        if (live) reply.value = r;
      },
      (e) => {
        if (live) error.value = errorText(e);
      },
    );
    return () => {
      live = false;
    };
  }, []);
  const r = reply.value;
  return (
    <main class="panel" data-screen="receive">
      <Title>Receive TLWK</Title>
      <ErrorLine text={error.value} />
      {r && (
        <div class="receive">
          <QrCode rows={r.qr} label={`QR code of ${r.address}`} />
          <div class="address">
            <h2 id="receive-address-label">Your receive address</h2>
            <p id="receive-address" class="mono big-address" aria-labelledby="receive-address-label">
              {r.address}
            </p>
            <p class="hint">Give this address to whoever pays you. Check it with them before they send.</p>
          </div>
        </div>
      )}
    </main>
  );
}
