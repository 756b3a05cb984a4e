export const RENAMES: Map<string, string>;
export function renameIn(file: string, text: string): { text: string; edits: { start: number; end: number; from: string; to: string }[] };
export function unknownCamelCaseKeys(files?: string[]): string[];
