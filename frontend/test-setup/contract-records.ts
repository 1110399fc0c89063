// Finds the records the back end's encoder wrote for the interface's contract
// test (src/bridge/records-contract.test.ts) and hands them to it.
//
// ZELMAR_CONTRACT_RECORDS names the file; make test always sets it, after
// writing the file with the freshly built program. Without it, a built
// zelmar_contract_records in one of the usual build folders writes them; with
// neither, the test is skipped on a developer's machine and fails the run
// when CI is set, so a continuous build never passes without the contract.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { TestProject } from 'vitest/node';
import type { ContractRecords } from '../src/test/contract-records';

const buildFolders = ['build-asan', 'build', 'build-tsan'];

function written(): ContractRecords {
  const named = process.env.ZELMAR_CONTRACT_RECORDS;
  if (named) {
    if (!existsSync(named))
      throw new Error(`contract records: ZELMAR_CONTRACT_RECORDS names ${named}, which does not exist`);
    return { records: readFileSync(named, 'utf8'), source: named };
  }
  const root = path.resolve(import.meta.dirname, '..', '..');
  for (const folder of buildFolders) {
    const program = path.join(root, folder, 'src', 'app', 'zelmar_contract_records');
    if (!existsSync(program)) continue;
    const dir = mkdtempSync(path.join(tmpdir(), 'zelmar-contract-'));
    try {
      const file = path.join(dir, 'records.json');
      execFileSync(program, [file], { stdio: ['ignore', 'ignore', 'inherit'] });
      return { records: readFileSync(file, 'utf8'), source: program };
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }
  if (process.env.CI) {
    throw new Error(
      'contract records: none found; set ZELMAR_CONTRACT_RECORDS to a file written by zelmar_contract_records, ' +
        'or build it (ninja -C build-asan zelmar_contract_records)',
    );
  }
  return { records: null, source: '' };
}

export default function setup(project: TestProject): void {
  project.provide('contractRecords', written());
}
