import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export type Locale = 'en' | 'nb' | 'ru';
export const locales: Locale[] = ['en', 'nb', 'ru'];

type Tree = { [key: string]: string | Tree };
const dir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../src/i18n');
const trees = new Map<Locale, Tree>();

// The interface's own text for a key, so that a test finds a control by the
// name a user of that language reads.
export function text(locale: Locale, key: string, values: Record<string, string | number> = {}): string {
  let tree = trees.get(locale);
  if (!tree) {
    tree = JSON.parse(fs.readFileSync(path.join(dir, `${locale}.json`), 'utf8')) as Tree;
    trees.set(locale, tree);
  }
  let node: string | Tree | undefined = tree;
  for (const part of key.split('.')) node = typeof node === 'object' ? node[part] : undefined;
  if (typeof node !== 'string') throw new Error(`e2e: no text for ${key} in ${locale}`);
  return node.replace(/\{\{(\w+)\}\}/g, (_, name: string) => String(values[name] ?? ''));
}
