// Path helpers for paths that come from the back end, which may use either
// separator.

function lastSeparator(path: string): number {
  return Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
}

// The folder a project writes to when the user has not chosen one: a
// sibling of the source video named after the project.
export function defaultOutputDir(videoPath: string, projectName: string): string | null {
  const path = videoPath.trim();
  if (path === '') return null;
  const sep = lastSeparator(path);
  if (sep < 0) return null;
  const name = projectName.trim() || 'zelmar-project';
  return `${path.slice(0, sep)}/${name}`;
}

export function fileStem(path: string): string {
  const base = path.slice(lastSeparator(path) + 1);
  const dot = base.lastIndexOf('.');
  return dot > 0 ? base.slice(0, dot) : base;
}
