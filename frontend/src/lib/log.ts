// Console lines of the interface: "[zelmar] message", then the structured
// fields as one object so the web view's console can expand them.

export type LogFields = Record<string, unknown>;

const prefix = '[zelmar]';

function write(sink: (...data: unknown[]) => void, message: string, fields?: LogFields): void {
  const line = `${prefix} ${message}`;
  if (fields && Object.keys(fields).length > 0) {
    sink(line, readable(fields));
  } else {
    sink(line);
  }
}

// Error objects print poorly once copied out of the console, so they are
// logged as their message text.
function readable(fields: LogFields): LogFields {
  const out: LogFields = {};
  for (const [key, value] of Object.entries(fields)) {
    out[key] = value instanceof Error ? value.message : value;
  }
  return out;
}

export const log = {
  info: (message: string, fields?: LogFields) => write(console.info, message, fields),
  warn: (message: string, fields?: LogFields) => write(console.warn, message, fields),
  error: (message: string, fields?: LogFields) => write(console.error, message, fields),
};
