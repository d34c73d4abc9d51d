import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Poller } from '../src/poller';
import { FakeVisibility, ManualClock } from './harness';

// A request whose answers the test hands out one at a time.
function scripted() {
  const waiting: ((v: number) => void)[] = [];
  let asked = 0;
  return {
    fetch: () => {
      asked++;
      return new Promise<number>((r) => waiting.push(r));
    },
    answer(v: number) {
      const r = waiting.shift();
      if (!r) throw new Error('no request is waiting');
      r(v);
    },
    get asked() {
      return asked;
    },
    get open() {
      return waiting.length;
    },
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));

function setup(period = 2000) {
  const clock = new ManualClock();
  const visibility = new FakeVisibility();
  const req = scripted();
  const got: number[] = [];
  const poller = new Poller(req.fetch, period, (v) => got.push(v), () => {}, { timers: clock, visibility });
  return { clock, visibility, req, got, poller };
}

test('one request at a time, the next a full period after the answer', async () => {
  const { clock, req, got, poller } = setup();
  poller.start();
  assert.equal(req.asked, 1);
  clock.advance(10000);
  poller.now();
  assert.equal(req.asked, 1, 'no second request while the first is unanswered');
  req.answer(7);
  await flush();
  assert.deepEqual(got, [7]);
  // now() during the flight asked for one more right after the answer.
  assert.equal(req.asked, 2);
  req.answer(8);
  await flush();
  clock.advance(1999);
  assert.equal(req.asked, 2, 'not before the period has passed');
  clock.advance(1);
  assert.equal(req.asked, 3);
  assert.equal(req.open, 1);
});

test('a stopped poller asks nothing more and drops a late answer', async () => {
  const { clock, req, got, poller } = setup();
  poller.start();
  poller.stop();
  req.answer(1);
  await flush();
  clock.advance(60000);
  assert.deepEqual(got, []);
  assert.equal(req.asked, 1);
  assert.equal(clock.pending(), 0);
});

test('a hidden document pauses the requests and showing it asks at once', async () => {
  const { clock, visibility, req, poller } = setup();
  poller.start();
  req.answer(1);
  await flush();
  visibility.set(true);
  clock.advance(60000);
  assert.equal(req.asked, 1);
  assert.equal(clock.pending(), 0);
  visibility.set(false);
  assert.equal(req.asked, 2);
  // Hidden while a request is out: its answer schedules nothing.
  visibility.set(true);
  req.answer(2);
  await flush();
  clock.advance(60000);
  assert.equal(req.asked, 2);
  visibility.set(false);
  assert.equal(req.asked, 3);
});

test('a poller started while hidden waits for the document to show', () => {
  const { visibility, req, poller } = setup();
  visibility.set(true);
  poller.start();
  assert.equal(req.asked, 0);
  visibility.set(false);
  assert.equal(req.asked, 1);
});

test('a failed request is reported and the polling goes on', async () => {
  const clock = new ManualClock();
  const visibility = new FakeVisibility();
  let n = 0;
  const errors: unknown[] = [];
  const poller = new Poller(
    () => (++n === 1 ? Promise.reject('The wallet is still catching up with the network. Try again in a moment.') : Promise.resolve(n)),
    3000,
    () => {},
    (e) => errors.push(e),
    { timers: clock, visibility },
  );
  poller.start();
  await flush();
  assert.deepEqual(errors, ['The wallet is still catching up with the network. Try again in a moment.']);
  clock.advance(3000);
  assert.equal(n, 2);
  poller.stop();
});
