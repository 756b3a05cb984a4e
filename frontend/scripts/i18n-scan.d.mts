export interface TextEntry { key: string; text: string; where: string }
export interface TextProblem { where: string; message: string }
export interface Scan { entries: TextEntry[]; problems: TextProblem[] }

export const FRONTEND: string;
export const CATALOGUE: string;
export const LANGUAGE_NAME: string;
export function typeScriptFiles(folders: string[], skippedFolders: string[], keep?: (name: string) => boolean): string[];
export function pageSources(root?: string): string[];
export function scanSources(files?: string[]): Scan;
export function isKeyWellFormed(key: string): boolean;
export function isCamelCaseKey(key: string): boolean;
export function buildCatalogue(scan: Scan): { catalogue: Record<string, unknown>; text: string; issues: TextProblem[] };
