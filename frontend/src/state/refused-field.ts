import type { ProjectData } from '@/bridge/records';

// The back end names the member it could not read ("json: cannot read number
// into subtitle.fontSizePx of type integer"); these are the settings a user
// edits, by that name, with the label the Select screen shows for them.
const labels: Readonly<Record<string, string>> = {
  name: 'select.params.name',
  targetTimeSec: 'select.params.targetTime',
  translateTo: 'select.params.translateTo',
  'banner.widthPct': 'select.banner.width',
  'banner.xPct': 'select.banner.x',
  'banner.yPct': 'select.banner.y',
  'subtitle.fontFamily': 'components.fontFamily',
  'subtitle.fontSizePx': 'components.fontSize',
  'subtitle.xPct': 'components.xPct',
  'subtitle.yPct': 'components.yPct',
  'subtitle.colorHex': 'components.textColor',
  'subtitle.outlineHex': 'components.outlineColor',
};

export interface RefusedField {
  path: string; // as the back end names it, e.g. subtitle.fontSizePx
  labelKey: string;
  // The notice that says why, when it is more than a value out of form; it
  // names the chosen file as {{file}}.
  messageKey?: string;
}

// A banner the back end's FFmpeg cannot read as a picture, refused when chosen.
const bannerRefusal = 'store: the banner is not an image FFmpeg can read: ';

export function refusedField(text: string): RefusedField | null {
  if (text.includes(bannerRefusal)) {
    return { path: 'banner.imagePath', labelKey: 'select.banner.legend', messageKey: 'errors.bannerNotImage' };
  }
  const match = /cannot read \w+ into ([\w.]+) of type/.exec(text);
  const path = match?.[1];
  if (path === undefined) return null;
  const labelKey = labels[path];
  return labelKey === undefined ? null : { path, labelKey };
}

// The draft with the refused member put back to the value last accepted, so
// that the rest of the draft can still be written.
export function withFieldRestored(draft: ProjectData, accepted: ProjectData, path: string): ProjectData {
  const [group, member] = path.split('.');
  if (member === undefined) {
    const key = group as keyof ProjectData;
    return { ...draft, [key]: accepted[key] };
  }
  if (group === 'banner') {
    const key = member as keyof ProjectData['banner'];
    return { ...draft, banner: { ...draft.banner, [key]: accepted.banner[key] } };
  }
  if (group === 'subtitle') {
    const key = member as keyof ProjectData['subtitle'];
    return { ...draft, subtitle: { ...draft.subtitle, [key]: accepted.subtitle[key] } };
  }
  return draft;
}
