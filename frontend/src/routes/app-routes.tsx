import { Route, Routes } from 'react-router';
import { StartPlaceholder } from './start-placeholder';

// Every path shows the start view until the setup and project screens
// take their routes.
export function AppRoutes() {
  return (
    <Routes>
      <Route path="*" element={<StartPlaceholder />} />
    </Routes>
  );
}
