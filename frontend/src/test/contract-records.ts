// What the global test set-up hands the contract test: the back end's
// records as JSON text (null when none were found) and where they came from.
export interface ContractRecords {
  records: string | null;
  source: string;
}

declare module 'vitest' {
  export interface ProvidedContext {
    contractRecords: ContractRecords;
  }
}
