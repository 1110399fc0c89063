import { render } from '@testing-library/react';
import { MemoryRouter, Route, Routes, useLocation } from 'react-router';
import type { Stage, WorkflowState } from '@/bridge/records';
import { useAppStore } from '@/state/store';
import { project, workflow } from '@/test/fixtures';
import { ProjectShell } from '@/chrome/project-shell';
import { ScreenHeading } from '@/chrome/screen-heading';
import { StageNotice } from '@/chrome/stage-notice';

// Test screens standing in for the real ones: a heading, a field to type in,
// a tall own scroll area, and the stage notice for their stage.
function Probe({ name, stage }: { name: string; stage?: Stage }) {
  return (
    <>
      <ScreenHeading eyebrow="Step" title={`${name} screen`} />
      {stage && <StageNotice stage={stage} />}
      <input aria-label={`${name} field`} />
      <div data-scroll-area="" data-testid={`${name}-area`} />
    </>
  );
}

function Where() {
  const location = useLocation();
  return <div data-testid="where">{location.pathname}</div>;
}

export function where(): string {
  return document.querySelector('[data-testid="where"]')?.textContent ?? '';
}

// A project held, signed in as ada, FFmpeg ready; every stage reachable.
export function holdProject(wf: Partial<WorkflowState> = {}): void {
  const reached = { reached: true, hasResult: true, stale: false };
  useAppStore.setState({
    project: project(),
    session: { status: 'authenticated', session: { username: 'ada', expiresAt: '', revision: 1, warning: '' } },
    workflow: workflow({ extraction: reached, splitting: reached, rendering: reached, ...wf }),
  });
}

export function renderShell(path = '/select') {
  return render(
    <MemoryRouter initialEntries={['/start', path]} initialIndex={1}>
      <Routes>
        <Route element={<ProjectShell />}>
          <Route path="/select" element={<Probe name="Select" />} />
          <Route path="/extract" element={<Probe name="Extract" stage="extraction" />} />
          <Route path="/split" element={<Probe name="Split" stage="splitting" />} />
          <Route path="/render" element={<Probe name="Render" stage="rendering" />} />
        </Route>
        <Route path="/start" element={<p>Setup</p>} />
      </Routes>
      <Where />
    </MemoryRouter>,
  );
}
