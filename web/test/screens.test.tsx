import assert from 'node:assert/strict';
import { test } from 'node:test';

import type { AppStatus } from '@tallwick/core';

import * as f from './fixtures';
import {
  alerts,
  blur,
  click,
  deferred,
  fails,
  type Handler,
  type Table,
  ok,
  okAny,
  openPage,
  root,
  settle,
  shown,
  submit,
  text,
  type,
} from './harness';

// A core with a wallet open on regtest, every screen's command answering.
function unlockedCore(over: Table = {}): Table {
  return {
    app_version: ok({ version: '0.2.4', network: 'regtest' }),
    set_utc_offset: ok(null),
    status: ok(f.status({ wallet_exists: true, unlocked: true, backup_confirmed: true })),
    overview: ok(f.overview()),
    notices: ok([]),
    mark_notices_read: ok(null),
    receive: ok(f.receive),
    check_address: ok({ valid: true, problem: null }),
    history: ok([f.row()]),
    transaction_details: ok(f.details),
    raw_transaction: ok(f.raw),
    node_info: ok(f.nodeInfo()),
    try_again: ok(true),
    dev_mine: ok(101),
    logs: ok(f.logs),
    lock_wallet: ok(null),
    cancel_send: ok(null),
    ...over,
  };
}

test('the gate shows the screen the status calls for', async () => {
  const cases: [string, Handler<AppStatus>, string][] = [
    ['no wallet', ok(f.status()), 'welcome'],
    ['a locked wallet', ok(f.status({ wallet_exists: true })), 'unlock'],
    ['an open wallet', ok(f.status({ wallet_exists: true, unlocked: true, backup_confirmed: true })), 'home'],
    ['an open wallet, words not confirmed', ok(f.status({ wallet_exists: true, unlocked: true })), 'home'],
    ['a status the core cannot give', fails('the wallet database could not be read'), 'failed'],
  ];
  for (const [name, status, want] of cases) {
    const page = await openPage(unlockedCore({ status }));
    assert.equal(shown(), want, name);
    if (want === 'failed') assert.deepEqual(alerts(), ['the wallet database could not be read']);
    assert.equal(page.core.named('set_utc_offset').length, 1, `${name}: the offset is sent once`);
    assert.deepEqual(page.core.named('set_utc_offset')[0].args, { minutes: -new Date().getTimezoneOffset() });
  }
});

test('both forms of the version reply are read, and test blocks follow the core network', async () => {
  const cases: [string, unknown, string, boolean][] = [
    ['the object on regtest', { version: '0.2.4', network: 'regtest' }, 'regtest', true],
    ['the object on testnet', { version: '0.2.4', network: 'testnet' }, 'testnet', false],
    ['the bare text', '0.2.4', 'regtest', false],
  ];
  for (const [name, reply, network, mine] of cases) {
    const status = f.status({ wallet_exists: true, unlocked: true, backup_confirmed: true, network: 'regtest' });
    await openPage(unlockedCore({ app_version: okAny(reply), status: ok(status) }));
    assert.equal(root().querySelector('.network')?.textContent, network, name);
    assert.match(text(), /version 0\.2\.4/, name);
    await click('nav button', 'Node');
    assert.equal(root().querySelector('[data-screen=node] .dev') !== null, mine, name);
  }
});

test('a new wallet: password, the words under screen protection, the quiz, then home', async () => {
  let created = false;
  let confirmed = false;
  const page = await openPage({
    app_version: ok({ version: '0.2.4', network: 'regtest' }),
    set_utc_offset: ok(null),
    status: () => ({ ok: f.status({ wallet_exists: created, unlocked: created, backup_confirmed: confirmed }) }),
    create_wallet: () => {
      created = true;
      return { ok: null };
    },
    set_screen_protected: ok(false),
    backup_words: ok(f.WORDS),
    backup_quiz: ok([2, 7, 11]),
    confirm_backup: (a) => {
      const answers = a.answers as string[];
      confirmed = answers.join(' ') === 'ability accident absurd' || answers.join(' ') === 'ability absorb access';
      return { ok: confirmed };
    },
    overview: ok(f.overview()),
    notices: ok([]),
  });
  assert.equal(shown(), 'welcome');
  await click('button', 'Create a new wallet');
  await type('Password', 'correct horse');
  await type('Password again', 'correct hors');
  await submit();
  assert.deepEqual(alerts(), ['The two passwords are not the same.']);
  assert.equal(page.core.named('create_wallet').length, 0);

  await type('Password again', 'correct horse');
  await submit();
  assert.deepEqual(page.core.named('create_wallet')[0].args, { password: 'correct horse' });
  assert.equal(shown(), 'words');
  const words = [...root().querySelectorAll('.words .w')].map((e) => e.textContent);
  assert.deepEqual(words, f.WORDS);
  assert.deepEqual(page.core.named('set_screen_protected').map((c) => c.args), [{ on: true }]);

  await click('button', 'I have written them down');
  assert.equal(shown(), 'quiz');
  assert.equal(root().querySelector('.words'), null, 'the words are gone');
  assert.deepEqual(page.core.named('set_screen_protected').map((c) => c.args), [{ on: true }, { on: false }]);

  await type('Word 2', 'ability');
  await type('Word 7', 'absurd');
  await type('Word 11', 'abuse');
  await submit();
  assert.equal(shown(), 'quiz');
  assert.deepEqual(alerts(), ['Those words do not match your recovery words. Check your paper and try again.']);

  await type('Word 7', 'absorb');
  await type('Word 11', 'access');
  await submit();
  assert.deepEqual(page.core.named('confirm_backup').at(-1)?.args, { answers: ['ability', 'absorb', 'access'] });
  assert.equal(shown(), 'home');
  assert.match(text(), /Blocks \(wallet \/ chain\)0 \/ 0/);
  assert.equal(root().querySelector('[data-name=balance]')?.textContent?.replace(/\s+/g, ' ').trim(), '0 TLWK');
});

test('words already confirmed go home instead of showing', async () => {
  const page = await openPage(
    unlockedCore({
      status: ok(f.status({ wallet_exists: true, unlocked: true, backup_confirmed: false })),
      set_screen_protected: fails('no such window'),
      backup_words: fails('Your recovery phrase has already been confirmed.'),
    }),
  );
  await click('button', 'Confirm them now');
  assert.equal(shown(), 'home');
  // The protection was asked for and dropped again; its failure is not shown.
  assert.deepEqual(page.core.named('set_screen_protected').map((c) => c.args), [{ on: true }, { on: false }]);
  assert.deepEqual(alerts(), []);
});

test('each error sentence of the core is shown exactly as written', async () => {
  type Case = { name: string; status: AppStatus; table: Table; steps: () => Promise<void>; want: string };
  const locked = f.status({ wallet_exists: true });
  const open = f.status({ wallet_exists: true, unlocked: true, backup_confirmed: true });
  const cases: Case[] = [
    {
      name: 'unlock, wrong password',
      status: locked,
      table: { unlock: fails('wrong password, or the wallet file is damaged') },
      steps: async () => {
        await type('Password', 'nope');
        await submit();
      },
      want: 'wrong password, or the wallet file is damaged',
    },
    {
      name: 'create, short password',
      status: f.status(),
      table: { create_wallet: fails('the password must be at least 8 characters') },
      steps: async () => {
        await click('button', 'Create a new wallet');
        await type('Password', 'short');
        await type('Password again', 'short');
        await submit();
      },
      want: 'the password must be at least 8 characters',
    },
    {
      name: 'restore, word count',
      status: f.status(),
      table: { check_recovery_words: fails('a recovery phrase has 12 or 24 words; this one has 13') },
      steps: async () => {
        await click('button', 'Restore from recovery words');
        await type('Recovery words', 'abandon '.repeat(13));
        await click('button', 'Check the words');
      },
      want: 'a recovery phrase has 12 or 24 words; this one has 13',
    },
    {
      name: 'restore, unknown word',
      status: f.status(),
      table: { restore_wallet: fails('"abandun" is not one of the recovery words. Check the spelling.') },
      steps: async () => {
        await click('button', 'Restore from recovery words');
        await type('Recovery words', 'abandun');
        await type('New password', 'correct horse');
        await type('New password again', 'correct horse');
        await submit();
      },
      want: '"abandun" is not one of the recovery words. Check the spelling.',
    },
    {
      name: 'send, amount',
      status: open,
      table: { prepare_send: fails('Enter the amount as a number, for example 1.5') },
      steps: async () => {
        await click('nav button', 'Send');
        await type('Pay to address', f.OTHER);
        await type('Amount (TLWK)', 'one');
        await submit();
      },
      want: 'Enter the amount as a number, for example 1.5',
    },
    {
      name: 'send, declined',
      status: open,
      table: {
        prepare_send: ok(f.preview()),
        confirm_send: fails("You didn't approve it, so nothing was sent. You can confirm it again or cancel it."),
      },
      steps: async () => {
        await click('nav button', 'Send');
        await type('Pay to address', f.OTHER);
        await type('Amount (TLWK)', '1');
        await submit();
        await click('[data-screen=send] button', 'Send');
      },
      want: "You didn't approve it, so nothing was sent. You can confirm it again or cancel it.",
    },
    {
      name: 'send, another approval open',
      status: open,
      table: {
        prepare_send: ok(f.preview()),
        confirm_send: fails('Another approval is already open. Answer that one first, then try again.'),
      },
      steps: async () => {
        await click('nav button', 'Send');
        await type('Pay to address', f.OTHER);
        await type('Amount (TLWK)', '1');
        await submit();
        await click('[data-screen=send] button', 'Send');
      },
      want: 'Another approval is already open. Answer that one first, then try again.',
    },
    {
      name: 'send, address check',
      status: open,
      table: { check_address: ok({ valid: false, problem: 'not a valid Tallwick address (bad characters or checksum)' }) },
      steps: async () => {
        await click('nav button', 'Send');
        await type('Pay to address', 'rtlwk1nope');
        await blur('Pay to address');
      },
      want: 'not a valid Tallwick address (bad characters or checksum)',
    },
    {
      name: 'test blocks refused',
      status: open,
      table: { dev_mine: fails('Test blocks can only be created on the regtest network.') },
      steps: async () => {
        await click('nav button', 'Node');
        await submit();
      },
      want: 'Test blocks can only be created on the regtest network.',
    },
    {
      name: 'a task that failed',
      status: open,
      table: { history: fails('Something went wrong. Please try again.') },
      steps: async () => {
        await click('nav button', 'History');
      },
      want: 'Something went wrong. Please try again.',
    },
    {
      name: 'a reply that is not a sentence',
      status: open,
      table: { logs: fails({ unexpected: true }) },
      steps: async () => {
        await click('nav button', 'Activity log');
      },
      want: 'Something went wrong. Please try again.',
    },
  ];
  for (const c of cases) {
    await openPage(unlockedCore({ status: ok(c.status), ...c.table }));
    await c.steps();
    assert.deepEqual(alerts(), [c.want], c.name);
  }
});

test('the locked sentence from any screen leads to unlock, and unlocking goes home', async () => {
  for (const screen of ['Home', 'Receive', 'History', 'Node', 'Activity log']) {
    let unlocked = true;
    const lockedOut: Handler = () => (unlocked ? { ok: null } : { error: f.LOCKED });
    const page = await openPage(
      unlockedCore({
        status: () => ({ ok: f.status({ wallet_exists: true, unlocked, backup_confirmed: true }) }),
        unlock: (a) => {
          unlocked = a.password === 'correct horse';
          return unlocked ? { ok: null } : { error: 'wrong password, or the wallet file is damaged' };
        },
      }),
    );
    if (screen !== 'Home') await click('nav button', screen);
    unlocked = false;
    const table = page.core.table as Record<string, Handler>;
    for (const name of ['overview', 'receive', 'history', 'node_info', 'logs']) {
      const real = table[name];
      table[name] = (a) => (unlocked ? real(a) : lockedOut(a));
    }
    // The next request of the screen meets the locked wallet.
    if (screen === 'Home' || screen === 'Node') page.clock.advance(3000);
    else await click('nav button', screen === 'Receive' ? 'History' : 'Receive');
    await settle();
    assert.equal(shown(), 'unlock', screen);

    await type('Password', 'wrong');
    await submit();
    assert.deepEqual(alerts(), ['wrong password, or the wallet file is damaged'], screen);
    await type('Password', 'correct horse');
    await submit();
    assert.equal(shown(), 'home', screen);
  }
});

test('home polls the overview every 2 s and the notices every 10 s, and pauses while hidden', async () => {
  const page = await openPage(unlockedCore({ notices: ok([f.notice(), f.notice({ id: 2, read: true, title: 'Old news' })]) }));
  const count = (name: string) => page.core.named(name).length;
  assert.equal(count('overview'), 1);
  assert.equal(count('notices'), 1);
  page.clock.advance(1999);
  assert.equal(count('overview'), 1);
  page.clock.advance(1);
  await settle();
  assert.equal(count('overview'), 2);
  for (let i = 0; i < 8; i++) {
    page.clock.advance(1000);
    await settle(3);
  }
  // One request per period: the answers come before the next timer.
  assert.equal(count('overview'), 6);
  assert.equal(count('notices'), 2);

  page.visibility.set(true);
  page.clock.advance(60000);
  await settle();
  assert.equal(count('overview'), 6);
  assert.equal(count('notices'), 2);
  page.visibility.set(false);
  await settle();
  assert.equal(count('overview'), 7);
  assert.equal(count('notices'), 3);

  assert.match(text(), /Notices \(1 new\)/);
  await click('button', 'Mark all as read');
  assert.equal(count('mark_notices_read'), 1);
  assert.equal(count('notices'), 4, 'the list is asked again after marking');

  // Leaving home stops both.
  await click('nav button', 'Receive');
  page.clock.advance(60000);
  await settle();
  assert.equal(count('overview'), 7);
  assert.equal(count('notices'), 4);
});

test('a slow overview is never asked twice at once, not even by a screen opened again', async () => {
  const slow = deferred();
  const page = await openPage(unlockedCore({ overview: slow.handler }));
  page.clock.advance(20000);
  await settle();
  await click('nav button', 'Receive');
  await click('nav button', 'Home');
  page.clock.advance(20000);
  await settle();
  assert.equal(page.core.named('overview').length, 1);
  slow.resolve({ ok: f.overview({ balance: '5' }) });
  await settle();
  assert.match(text(), /5 TLWK/);
});

test('the node screen polls every 3 s only while open, and makes test blocks', async () => {
  let height = 0;
  const page = await openPage(
    unlockedCore({
      node_info: () => ({ ok: f.nodeInfo({ chain_height: height, wallet_height: height }) }),
      dev_mine: (a) => {
        height += a.count as number;
        return { ok: height };
      },
    }),
  );
  await click('nav button', 'Node');
  assert.equal(page.core.named('node_info').length, 1);
  page.clock.advance(2999);
  assert.equal(page.core.named('node_info').length, 1);
  page.clock.advance(1);
  await settle();
  assert.equal(page.core.named('node_info').length, 2);

  await type('Number of blocks', '101');
  await submit();
  assert.deepEqual(page.core.named('dev_mine')[0].args, { count: 101 });
  assert.match(text(), /The chain is now at height 101\./);
  assert.match(text(), /Blocks \(wallet \/ chain\)101 \/ 101/);

  for (const bad of ['', '1.5', '-1', '4294967296', 'ten']) {
    await type('Number of blocks', bad);
    await submit();
    assert.deepEqual(alerts(), ['Enter a whole number of blocks.'], bad);
  }
  assert.equal(page.core.named('dev_mine').length, 1);

  await click('button', 'Try connecting again');
  assert.match(text(), /Connecting again…/);

  const before = page.core.named('node_info').length;
  await click('nav button', 'Home');
  page.clock.advance(60000);
  await settle();
  assert.equal(page.core.named('node_info').length, before);
});

test('receive shows the address and its QR symbol', async () => {
  await openPage(unlockedCore());
  await click('nav button', 'Receive');
  assert.equal(root().querySelector('#receive-address')?.textContent?.trim(), f.ADDRESS);
  const svg = root().querySelector('svg.qr');
  assert.ok(svg);
  const n = f.QR_ROWS.length + 8;
  assert.equal(svg.getAttribute('viewBox'), `0 0 ${n} ${n}`);
  assert.equal(svg.getAttribute('aria-label'), `QR code of ${f.ADDRESS}`);
  assert.ok((svg.querySelector('path')?.getAttribute('d') ?? '').length > 0);
});

test('a payment: exactly as typed, the preview, waiting for approval, the txid', async () => {
  const approval = deferred();
  const page = await openPage(unlockedCore({ prepare_send: ok(f.preview({ amount: '1.5', total: '1.50000226' })), confirm_send: approval.handler }));
  await click('nav button', 'Send');
  await type('Pay to address', ` ${f.OTHER} `);
  await type('Amount (TLWK)', ' 1.50 ');
  await submit();
  assert.deepEqual(page.core.named('prepare_send')[0].args, { address: ` ${f.OTHER} `, amount: ' 1.50 ' });
  assert.match(text(), /Amount1\.5 TLWK/);
  assert.match(text(), /Fee0\.00000226 TLWK/);
  assert.match(text(), /Total1\.50000226 TLWK/);
  assert.match(text(), /You have not paid this address before/);

  await click('[data-screen=send] button', 'Send');
  assert.match(text(), /Waiting for your approval/);
  assert.equal(root().querySelectorAll('[data-screen=send] .actions button').length, 0, 'nothing to press twice');
  approval.resolve({ ok: f.TXID });
  await settle();
  assert.equal((root().querySelector('#sent-txid') as HTMLInputElement).value, f.TXID);
});

test('a payment that must wait cannot be sent, and cancelling gives the coins back', async () => {
  const page = await openPage(unlockedCore({ prepare_send: ok(f.preview({ needs_wait: true, fee: '', total: '' })) }));
  await click('nav button', 'Send');
  await type('Pay to address', f.OTHER);
  await type('Amount (TLWK)', '1000');
  await submit();
  assert.match(text(), /has to wait/);
  assert.doesNotMatch(text(), /Fee/);
  assert.equal((root().querySelector('[data-screen=send] .actions button.primary') as HTMLButtonElement).disabled, true);
  await click('button', 'Cancel');
  assert.equal(page.core.named('cancel_send').length, 1);
  assert.ok(root().querySelector('form'));
});

test('history: the rows, one payment details and its raw form', async () => {
  const rows = [f.row(), f.row({ txid: 'c'.repeat(64), outgoing: false, mined: true, amount: '50', confirmations: 101, fee: null })];
  const page = await openPage(unlockedCore({ history: ok(rows) }));
  await click('nav button', 'History');
  assert.deepEqual(page.core.named('history')[0].args, { limit: 200 });
  const cells = [...root().querySelectorAll('tbody tr')].map((tr) => [...tr.querySelectorAll('td')].slice(1, 4).map((td) => td.textContent));
  assert.deepEqual(cells, [
    ['Sent', '−1', '1 confirmation'],
    ['Mined', '+50', '101 confirmations'],
  ]);
  await click('tbody tr:first-child button', `Details of ${f.TXID}`);
  assert.deepEqual(page.core.named('transaction_details')[0].args, { txid: f.TXID });
  assert.match(text(), /WhatSent/);
  assert.match(text(), /Block102/);
  assert.match(text(), new RegExp(`Paid to${f.OTHER}`));
  await click('button', 'Show the raw form');
  assert.deepEqual(page.core.named('raw_transaction')[0].args, { txid: f.TXID });
  assert.equal((root().querySelector('#raw-hex') as HTMLTextAreaElement).value, f.raw.hex);
  assert.match(text(), /Size226 bytes/);
});

test('records are read by key: another key order and unknown keys change nothing', async () => {
  const shuffled = (o: object) => Object.fromEntries([['later_key', 'x'], ...Object.entries(o).reverse()]);
  const record = f.overview({ balance: '12.5', wallet_height: 3, chain_height: 4 });
  for (const reply of [record, shuffled(record)]) {
    await openPage(unlockedCore({ overview: okAny(reply) }));
    assert.equal(root().querySelector('[data-name=balance]')?.textContent?.replace(/\s+/g, ' ').trim(), '12.5 TLWK');
    assert.match(text(), /Blocks \(wallet \/ chain\)3 \/ 4/);
  }
});

test('the activity log shows the newest entry first; lock goes to unlock', async () => {
  let unlocked = true;
  const page = await openPage(
    unlockedCore({
      status: () => ({ ok: f.status({ wallet_exists: true, unlocked, backup_confirmed: true }) }),
      lock_wallet: () => {
        unlocked = false;
        return { ok: null };
      },
    }),
  );
  await click('nav button', 'Activity log');
  const lines = [...root().querySelectorAll('.log li')].map((li) => li.textContent ?? '');
  assert.equal(lines.length, 2);
  assert.match(lines[0], /A payment was sent to the network$/);
  assert.match(lines[1], /New wallet created$/);
  await click('nav button', 'Lock');
  assert.equal(page.core.named('lock_wallet').length, 1);
  assert.equal(shown(), 'unlock');
});

test('every field of every screen has a label, and every button a name', async () => {
  const check = (where: string) => {
    for (const el of root().querySelectorAll('input, textarea, select')) {
      const id = el.getAttribute('id');
      const labelled = (id && root().querySelector(`label[for="${id}"]`)) || el.getAttribute('aria-label') || el.getAttribute('aria-labelledby');
      assert.ok(labelled, `${where}: a field without a label`);
    }
    for (const b of root().querySelectorAll('button')) {
      assert.ok((b.textContent ?? '').trim().length > 0 || b.getAttribute('aria-label'), `${where}: a button without a name`);
    }
  };
  let created = false;
  await openPage(
    unlockedCore({
      status: () => ({ ok: f.status({ wallet_exists: created, unlocked: created, backup_confirmed: false }) }),
      create_wallet: () => {
        created = true;
        return { ok: null };
      },
      set_screen_protected: ok(false),
      backup_words: ok(f.WORDS),
      backup_quiz: ok([1, 2, 3]),
      prepare_send: ok(f.preview()),
    }),
  );
  check('welcome');
  await click('button', 'Restore from recovery words');
  check('restore');
  await click('button', 'Back');
  await click('button', 'Create a new wallet');
  check('create');
  await type('Password', 'correct horse');
  await type('Password again', 'correct horse');
  await submit();
  check('words');
  await click('button', 'I have written them down');
  check('quiz');
  await click('button', 'Show the words again');
  await click('button', 'Not now');
  for (const screen of ['Home', 'Receive', 'Send', 'History', 'Node', 'Activity log']) {
    await click('nav button', screen);
    check(screen);
  }
  await click('nav button', 'History');
  await click('tbody tr:first-child button', `Details of ${f.TXID}`);
  await click('button', 'Show the raw form');
  check('details');
  await click('nav button', 'Lock');
  check('unlock');
});

test('every sentence a command can answer reaches the user unchanged', async () => {
  const open = f.status({ wallet_exists: true, unlocked: true, backup_confirmed: true });
  const toSend = async () => {
    await click('nav button', 'Send');
    await type('Pay to address', f.OTHER);
    await type('Amount (TLWK)', '1');
    await submit();
  };
  type Flow = { status: AppStatus; command: string; table?: Table; steps: () => Promise<void>; sentences: string[] };
  const flows: Flow[] = [
    {
      status: f.status({ wallet_exists: true }),
      command: 'unlock',
      steps: async () => {
        await type('Password', 'whatever');
        await submit();
      },
      sentences: ['wrong password, or the wallet file is damaged', 'no wallet exists in this folder yet'],
    },
    {
      status: f.status(),
      command: 'restore_wallet',
      steps: async () => {
        await click('button', 'Restore from recovery words');
        await type('Recovery words', f.WORDS.join(' '));
        await type('New password', 'correct horse');
        await type('New password again', 'correct horse');
        await submit();
      },
      sentences: [
        'a recovery phrase has 12 or 24 words; this one has 11',
        '"zzz" is not one of the recovery words. Check the spelling.',
        'these words do not form a valid recovery phrase. Check their order and spelling.',
        'the password must be at least 8 characters',
      ],
    },
    {
      status: f.status({ wallet_exists: true, unlocked: true }),
      command: 'backup_quiz',
      table: { set_screen_protected: ok(false), backup_words: ok(f.WORDS) },
      steps: async () => {
        await click('button', 'Confirm them now');
        await click('button', 'I have written them down');
      },
      sentences: ['Your recovery phrase has already been confirmed.', 'the random source failed: no entropy'],
    },
    {
      status: open,
      command: 'prepare_send',
      steps: toSend,
      sentences: [
        'Enter the amount as a number, for example 1.5',
        'the amount must be more than zero',
        'choose at most 500 coins for one payment',
        'not a valid Tallwick address (bad characters or checksum)',
        'You are offline, so sending is paused. Your money is safe; it lives on the blockchain, not in this app.',
        'The wallet is still catching up with the network. Try again in a moment.',
        'large payments to a new address wait 24 hours; schedule this payment instead',
      ],
    },
    {
      status: open,
      command: 'confirm_send',
      table: { prepare_send: ok(f.preview()) },
      steps: async () => {
        await toSend();
        await click('[data-screen=send] button', 'Send');
      },
      sentences: [
        'There is no payment waiting to be confirmed.',
        'This is not what was shown for confirming. Go back and start again.',
        "You didn't approve it, so nothing was sent. You can confirm it again or cancel it.",
        'Approval paused for 5 seconds after the last one was declined.',
        'Something went wrong. Please try again.',
      ],
    },
    {
      status: open,
      command: 'dev_mine',
      steps: async () => {
        await click('nav button', 'Node');
        await submit();
      },
      sentences: ['Test blocks can only be created on the regtest network.', 'This needs full-node mode. You can switch in Settings, under Connection.'],
    },
  ];
  for (const flow of flows) {
    for (const sentence of flow.sentences) {
      await openPage(unlockedCore({ status: ok(flow.status), ...flow.table, [flow.command]: fails(sentence) }));
      await flow.steps();
      assert.ok(alerts().includes(sentence), `${flow.command}: "${sentence}" not among ${JSON.stringify(alerts())}`);
    }
  }
});
