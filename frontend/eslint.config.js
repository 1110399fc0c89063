// The interface's lint rules: typescript-eslint's type-aware recommended set,
// the rules of hooks, and the import boundaries between the interface's parts.
import { readdirSync } from 'node:fs';
import js from '@eslint/js';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// Imports go through the @/ alias, so a boundary is a path pattern; a parent
// path would walk around it.
const parentPaths = { group: ['../*'], message: 'Import through the @/ alias.' };

const screens = readdirSync(new URL('./src/screens', import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

// One boundary block per folder: a later block replaces an earlier one's
// rule options, so each folder lists all of its restrictions.
const boundary = (files, ...groups) => ({
  files,
  rules: { 'no-restricted-imports': ['error', { patterns: [parentPaths, ...groups] }] },
});

export default tseslint.config(
  { ignores: ['dist/', 'node_modules/', 'test-results/', 'playwright-report/', 'e2e/.results/'] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  { files: ['src/**/*.{ts,tsx}'], ...reactHooks.configs.flat['recommended-latest'] },
  {
    languageOptions: {
      parserOptions: {
        projectService: { allowDefaultProject: ['*.js', '*.ts', 'test-setup/*.ts'] },
        tsconfigRootDir: import.meta.dirname,
      },
      globals: { ...globals.browser },
    },
    rules: {
      // An ignored promise is written `void p`, which states the intent.
      '@typescript-eslint/no-floating-promises': ['error', { ignoreVoid: true }],
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_' }],
    },
  },
  {
    // `await act(async () => ...)` is how a test lets React finish what a
    // resolved promise started, with or without an await inside.
    files: ['src/**/*.test.{ts,tsx}'],
    rules: { '@typescript-eslint/require-await': 'off' },
  },
  {
    files: ['*.{js,ts}', 'e2e/**/*.ts', 'test-setup/*.ts'],
    languageOptions: { globals: { ...globals.node } },
  },
  // Plain JavaScript has no types to check against.
  { files: ['*.js'], ...tseslint.configs.disableTypeChecked },
  {
    // Playwright reads a fixture's dependencies from its first parameter's
    // pattern, so a fixture without any is written `async ({}, use) => ...`.
    files: ['e2e/**/*.ts'],
    rules: { 'no-empty-pattern': 'off' },
  },
  boundary(['src/**/*.{ts,tsx}']),
  ...screens.map((screen) =>
    boundary([`src/screens/${screen}/**/*.{ts,tsx}`], {
      group: ['@/screens/*', `!@/screens/${screen}`],
      message: 'A screen never imports another screen.',
    }),
  ),
  boundary(['src/chrome/**/*.{ts,tsx}'], {
    group: ['@/routes', '@/routes/*'],
    message: 'The chrome sits below the routes: it never imports them.',
  }),
);
