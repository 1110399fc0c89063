import { type ChildProcess, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

// A child process whose standard output and error go to a log file.
export class Child {
  readonly exited: Promise<number | null>;
  private done = false;

  constructor(
    readonly name: string,
    private readonly proc: ChildProcess,
    readonly logFile: string,
  ) {
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => {
        this.done = true;
        resolve(signal ? null : code);
      });
      proc.on('error', () => {
        this.done = true;
        resolve(null);
      });
    });
  }

  static start(
    name: string,
    file: string,
    args: string[],
    options: { env: NodeJS.ProcessEnv; cwd: string; logFile: string },
  ): Child {
    const log = fs.openSync(options.logFile, 'a');
    try {
      const proc = spawn(file, args, { cwd: options.cwd, env: options.env, stdio: ['ignore', log, log] });
      // The runner script ends whatever is listed here should the run itself
      // be killed before its tear-down.
      const pidFile = process.env.ZELMAR_E2E_PIDFILE;
      if (pidFile && proc.pid !== undefined) fs.appendFileSync(pidFile, `${proc.pid} ${file}\n`);
      return new Child(name, proc, options.logFile);
    } finally {
      fs.closeSync(log);
    }
  }

  get running(): boolean {
    return !this.done;
  }

  log(): string {
    try {
      return fs.readFileSync(this.logFile, 'utf8');
    } catch {
      return '';
    }
  }

  // SIGTERM, which runs the application's shutdown hook; SIGKILL when it
  // does not end in time. Answers the exit code (null after a signal).
  async stop(graceMs = 15_000): Promise<number | null> {
    if (this.done) return this.exited;
    this.proc.kill('SIGTERM');
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), graceMs);
    try {
      return await this.exited;
    } finally {
      clearTimeout(timer);
    }
  }
}

export function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Whether something accepts connections on 127.0.0.1:port.
export function listening(port: number): Promise<boolean> {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

// Polls `ready` until it answers a value, the child ends or time runs out.
export async function waitFor<T>(
  what: string,
  child: Child,
  ready: () => T | undefined | Promise<T | undefined>,
  timeoutMs = 30_000,
): Promise<T> {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await ready();
    if (value !== undefined) return value;
    if (!child.running) throw new Error(`e2e: ${child.name} ended before ${what}; its log:\n${child.log()}`);
    if (Date.now() > deadline) {
      throw new Error(`e2e: ${child.name}: no ${what} after ${timeoutMs} ms; its log:\n${child.log()}`);
    }
    await sleep(50);
  }
}
