import { describe, expect, it } from 'vitest';
import { BridgeCallError, isCancellation } from './bridge';
import { FakeBridge } from './fake-bridge';

describe('FakeBridge', () => {
  it('fails an operation nobody scripted, as the real bridge does', async () => {
    const err = await new FakeBridge().call('StoreService', 'SaveAll').catch((e: unknown) => e);
    expect(err).toBeInstanceOf(BridgeCallError);
    expect((err as Error).message).toBe('fake bridge: no handler for StoreService.SaveAll');
  });

  it('cancels a call in flight and records that it was cancelled', async () => {
    const fake = new FakeBridge().hold('PreviewService', 'Frame');
    const controller = new AbortController();
    const frame = fake.call('PreviewService', 'Frame', [0, 'x'], { signal: controller.signal });
    controller.abort();
    const err = await frame.catch((e: unknown) => e);
    expect(isCancellation(err)).toBe(true);
    expect(fake.callsTo('PreviewService', 'Frame')[0].cancelled).toBe(true);
    fake.heldCalls('PreviewService', 'Frame')[0].resolve({ dataURL: 'late' }); // ignored
  });

  it('passes values as JSON, sharing no objects with the caller', async () => {
    const answer = { clips: [{ index: 1 }] };
    const fake = new FakeBridge().answer('StoreService', 'GetClips', answer);
    const args = [{ name: 'Talk' }];
    const got = (await fake.call('StoreService', 'GetClips', args)) as typeof answer;
    args[0].name = 'changed';
    expect(got).toEqual(answer);
    expect(got).not.toBe(answer);
    expect(fake.calls[0].args).toEqual([{ name: 'Talk' }]);
  });
});
