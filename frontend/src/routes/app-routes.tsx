import { Navigate, Route, Routes } from 'react-router';
import { ProjectShell } from '@/chrome/project-shell';
import { ExtractScreen } from '@/screens/extract/extract-screen';
import { RenderScreen } from '@/screens/render/render-screen';
import { SelectScreen } from '@/screens/select/select-screen';
import { SplitScreen } from '@/screens/split/split-screen';
import { ProjectGuard, RootRoute, ScreenGuard } from './guards';
import { SetupScreen } from './setup-screen';

export function AppRoutes() {
  return (
    <Routes>
      <Route path="/start" element={<SetupScreen />} />
      <Route path="/login" element={<Navigate to="/start" replace />} />
      <Route path="/" element={<RootRoute />} />
      <Route
        element={
          <ProjectGuard>
            <ProjectShell />
          </ProjectGuard>
        }
      >
        <Route path="/select" element={<SelectScreen />} />
        <Route
          path="/extract"
          element={
            <ScreenGuard screen="extract">
              <ExtractScreen />
            </ScreenGuard>
          }
        />
        <Route
          path="/split"
          element={
            <ScreenGuard screen="split">
              <SplitScreen />
            </ScreenGuard>
          }
        />
        <Route
          path="/render"
          element={
            <ScreenGuard screen="render">
              <RenderScreen />
            </ScreenGuard>
          }
        />
        <Route
          path="/done"
          element={
            <ScreenGuard screen="render">
              <Navigate to="/render" replace />
            </ScreenGuard>
          }
        />
      </Route>
      <Route path="*" element={<Navigate to="/" replace />} />
    </Routes>
  );
}
