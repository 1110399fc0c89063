import { act, render } from '@testing-library/react';
import type { FakeBridge } from '@/bridge/fake-bridge';
import type { Clip, ProjectData, Script, WorkflowState } from '@/bridge/records';
import { useAppStore } from '@/state/store';
import { workflow as workflowOf } from '@/test/fixtures';
import { installFakeBridge } from '@/test/reset';
import { SelectScreen } from './select-screen';

export const frameURL = 'data:image/jpeg;base64,/9j/2w==';

// A back end that answers everything the Select screen asks for, ready to
// be overridden by a test.
export function selectBackEnd(): FakeBridge {
  return installFakeBridge()
    .answer('FFMPEGService', 'Probe', { durationMs: 65_400, width: 1920, height: 1080, fps: 25, hasAudio: true })
    .answer('FFMPEGService', 'PosterPosition', 0)
    .answer('PreviewService', 'Frame', {
      dataURL: frameURL,
      geometry: { width: 720, height: 1280, subtitle: { fontFamily: 'Inter' }, fontFallback: false },
    })
    .answer('StoreService', 'SetProject', null)
    .answer('StoreService', 'GetSnapshot', { hasProject: false, workflow: { revision: 0 } })
    .answer('SystemService', 'ReadImageFile', 'data:image/png;base64,iVBORw0KGgo=');
}

export function renderSelect(
  state: { project?: ProjectData | null; script?: Script; clips?: Clip[]; workflow?: Partial<WorkflowState> } = {},
) {
  act(() => {
    useAppStore.setState({
      project: state.project ?? null,
      ...(state.script ? { script: state.script } : {}),
      ...(state.clips ? { clips: state.clips } : {}),
      ...(state.workflow ? { workflow: workflowOf(state.workflow) } : {}),
    });
  });
  return render(<SelectScreen />);
}

// The settings of the last SetProject call.
export function lastSaved(fake: FakeBridge): ProjectData | undefined {
  const calls = fake.callsTo('StoreService', 'SetProject');
  return calls.at(-1)?.args[0] as ProjectData | undefined;
}

export function script(texts: string[]): Script {
  return {
    segments: texts.map((text, i) => ({ id: `s${i}`, startMs: i * 1000, endMs: i * 1000 + 900, text })),
    language: 'en',
    cleaned: true,
    warnings: [],
  };
}
