import type { FakeBridge } from '@/bridge/fake-bridge';

// What the real back end refuses in a written project: its JSON reader takes
// only whole numbers for the integer members and answers with the member's
// path. The fake bridge accepts anything, so tests that care install this.
const integerMembers: [group: 'banner' | 'subtitle' | 'aspect' | null, member: string][] = [
  ['banner', 'widthPct'],
  ['subtitle', 'fontSizePx'],
  ['aspect', 'width'],
  ['aspect', 'height'],
];

export function refuseLikeTheBackEnd(fake: FakeBridge): FakeBridge {
  return fake.handle('StoreService', 'SetProject', (args) => {
    const project = args[0] as Record<string, Record<string, unknown>>;
    for (const [group, member] of integerMembers) {
      const value = group === null ? project[member] : project[group]?.[member];
      if (typeof value === 'number' && !Number.isInteger(value)) {
        const where = group === null ? member : `${group}.${member}`;
        throw new Error(`shell: argument 0: json: cannot read number into ${where} of type integer`);
      }
    }
    return null;
  });
}
