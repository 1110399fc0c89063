import fs from 'node:fs';
import path from 'node:path';
import type { Page } from '@playwright/test';
import { appExecutable, runFacts } from './env';
import { Child, waitFor } from './process';

// Stands in for zenity: the application runs it for its open and folder
// dialogs, which nobody can click in a headless run. It prints the answer
// that the test left in the answer file and consumes it; with no answer it
// exits 1, which is how the real program reports a cancelled dialog.
const dialogScript = `#!/bin/sh
f="$ZELMAR_E2E_DIALOG"
if [ -s "$f" ]; then cat "$f"; : > "$f"; exit 0; fi
exit 1
`;

// Browser mode opens the launch URL with xdg-open, and a reveal without a
// file manager on the session bus opens the folder with it; the test's own
// browser opens the URL instead, and every address asked for is listed in
// the file "opened" of the installation's home.
const openScript = `#!/bin/sh
printf '%s\\n' "$1" >> "$HOME/opened"
exit 0
`;

// Programs an installation without FFmpeg on its PATH still finds there:
// what the dialog stand-in runs.
const toolsBesideFFmpeg = ['cat'];

export interface InstallationOptions {
  // The executable to run; default the application under test.
  executable?: string;
  // Copy the executable into the installation first, so that a self-update
  // replaces the copy, never the build's own file.
  ownCopy?: boolean;
  // A PATH with only the stand-ins below and fc-match: no FFmpeg anywhere.
  withoutFFmpeg?: boolean;
}

// One installation of the application: its own home and configuration
// folders and projects folder, kept across restarts so that a restarted
// application finds what the previous one saved.
export class Zelmar {
  readonly home: string;
  readonly configDir: string;
  readonly projectsDir: string;
  readonly outputDir: string;
  // The application's temporary folder (TMPDIR).
  readonly tmpDir: string;
  readonly executable: string;
  private readonly withoutFFmpeg: boolean;
  private readonly bin: string;
  private readonly answerFile: string;
  private readonly urlFile: string;
  private child: Child | undefined;
  private starts = 0;
  // More of the environment for the next start (ZELMAR_RENDER_JOBS, say).
  readonly extraEnv: Record<string, string> = {};

  constructor(root: string, options: InstallationOptions = {}) {
    this.home = root;
    this.configDir = path.join(root, 'config');
    this.projectsDir = path.join(root, 'projects');
    this.outputDir = path.join(root, 'exports');
    this.tmpDir = path.join(root, 'tmp');
    this.bin = path.join(root, 'bin');
    this.answerFile = path.join(root, 'dialog-answer');
    this.urlFile = path.join(root, 'launch-url');
    this.withoutFFmpeg = options.withoutFFmpeg ?? false;
    for (const dir of [path.join(this.configDir, 'zelmar'), this.projectsDir, this.outputDir, this.bin, this.tmpDir]) {
      fs.mkdirSync(dir, { recursive: true });
    }
    this.executable = options.executable ?? appExecutable();
    if (options.ownCopy) {
      const own = path.join(root, 'app', path.basename(this.executable));
      fs.mkdirSync(path.dirname(own));
      // A link costs nothing and is safe: the update renames a new file over
      // the installation's name, leaving the build's file as it was.
      try {
        fs.linkSync(this.executable, own);
      } catch {
        fs.copyFileSync(this.executable, own);
        fs.chmodSync(own, 0o755);
      }
      this.executable = own;
    }
    if (this.withoutFFmpeg) {
      for (const tool of toolsBesideFFmpeg) fs.symlinkSync(path.join('/usr/bin', tool), path.join(this.bin, tool));
    }
    fs.writeFileSync(path.join(this.bin, 'zenity'), dialogScript, { mode: 0o755 });
    fs.writeFileSync(path.join(this.bin, 'xdg-open'), openScript, { mode: 0o755 });
    // New projects go here without asking for a folder.
    fs.writeFileSync(
      path.join(this.configDir, 'zelmar', 'project_preferences.json'),
      JSON.stringify({ path: this.projectsDir }),
    );
  }

  static create(name: string, options: InstallationOptions = {}): Zelmar {
    const base = path.join(runFacts().runDir, 'apps');
    fs.mkdirSync(base, { recursive: true });
    return new Zelmar(fs.mkdtempSync(path.join(base, `${name.replace(/[^a-z0-9]+/gi, '-').slice(0, 40)}-`)), options);
  }

  // Starts the application and answers its launch URL.
  async start(): Promise<string> {
    if (this.child?.running) throw new Error('e2e: the application is already running');
    fs.rmSync(this.urlFile, { force: true });
    this.starts += 1;
    this.child = Child.start('zelmar', this.executable, [], {
      cwd: this.home,
      // Nothing of the caller's desktop session (no display, and a session
      // bus address where nothing listens, so that D-Bus neither finds the
      // user's bus nor autolaunches one), so the application keeps to these
      // folders.
      env: {
        DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(this.home, 'no-session-bus')}`,
        HOME: this.home,
        XDG_CONFIG_HOME: this.configDir,
        PATH: this.withoutFFmpeg ? this.bin : `${this.bin}:/usr/bin:/bin`,
        TMPDIR: this.tmpDir,
        LANG: 'C.UTF-8',
        ZELMAR_SHELL: 'browser',
        ZELMAR_SHELL_URL_FILE: this.urlFile,
        ZELMAR_E2E_DIALOG: this.answerFile,
        ...this.extraEnv,
      },
      logFile: path.join(this.home, `zelmar-${this.starts}.log`),
    });
    const child = this.child;
    return waitFor('launch URL', child, () => {
      const text = fs.existsSync(this.urlFile) ? fs.readFileSync(this.urlFile, 'utf8').trim() : '';
      return text === '' ? undefined : text;
    });
  }

  // Forgets the launch URL, for a process that is about to start itself
  // again (a self-update); relaunched() then answers the new one.
  expectRelaunch(): void {
    fs.rmSync(this.urlFile, { force: true });
  }

  async relaunched(): Promise<string> {
    if (!this.child) throw new Error('e2e: the application never started');
    return waitFor('launch URL after the restart', this.child, () => {
      const text = fs.existsSync(this.urlFile) ? fs.readFileSync(this.urlFile, 'utf8').trim() : '';
      return text === '' ? undefined : text;
    });
  }

  // Waits until the log of this installation matches `pattern`.
  async logShows(pattern: RegExp, timeoutMs = 30_000): Promise<string> {
    if (!this.child) throw new Error('e2e: the application never started');
    return waitFor(`a log line matching ${pattern}`, this.child, () => this.log().match(pattern)?.[0], timeoutMs);
  }

  // Starts the application and opens its interface in the page.
  async open(page: Page): Promise<void> {
    const url = await this.start();
    await page.goto(url);
  }

  // Ends the application as the system would (SIGTERM runs its shutdown
  // hook, which saves the open project); answers its exit code.
  async stop(): Promise<number | null> {
    return (await this.child?.stop()) ?? 0;
  }

  // What the application had xdg-open open, in order.
  opened(): string[] {
    const file = path.join(this.home, 'opened');
    return fs.existsSync(file)
      ? fs
          .readFileSync(file, 'utf8')
          .split('\n')
          .filter((l) => l !== '')
      : [];
  }

  // The path the next open or folder dialog answers.
  answerNextDialog(file: string): void {
    fs.writeFileSync(this.answerFile, file);
  }

  // Every log line the application wrote in this installation.
  log(): string {
    let text = '';
    for (let i = 1; i <= this.starts; i++) {
      const file = path.join(this.home, `zelmar-${i}.log`);
      if (fs.existsSync(file)) text += `--- start ${i}\n${fs.readFileSync(file, 'utf8')}`;
    }
    return text;
  }
}
