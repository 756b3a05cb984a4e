export interface CatalogueProblems {
  file: string[];
  shape: string[];
  missing: string[];
  extra: string[];
  placeholders: string[];
  empty: string[];
  languageName: string[];
  latin: string[];
  layout: string[];
}
type Tree = { [name: string]: string | Tree };

export const LOCALES_DIR: string;
export const BASE_LOCALE: string;
export const LANGUAGE_NAMES: Record<string, string>;
export const PLURAL_FORMS: Record<string, string[]>;
export const PLURAL_SUFFIXES: string[];
export const LATIN_IN_SERBIAN: string[];
export function pluralForms(tag: string): string[];
export function placeholders(text: string): string[];
export function flatten(tree: Record<string, unknown>): { texts: Map<string, string>; odd: string[] };
export function pluralBases(baseTexts: Map<string, string>): Set<string>;
export function expectedKeys(baseTexts: Map<string, string>, tag: string): Map<string, string>;
export function latinWords(text: string): string[];
export function parseCatalogue(bytes: Uint8Array): { tree?: Tree; error?: string };
export function checkCatalogue(tag: string, bytes: Uint8Array, base: Record<string, unknown>): CatalogueProblems;
export function describeProblems(problems: CatalogueProblems, limit?: number): string[];
export function localeTags(dir?: string): string[];
export function catalogueFile(tag: string, dir?: string): string;
export function checkLocales(dir?: string): { tag: string; problems: CatalogueProblems }[];
export function nest(texts: Map<string, string>): Tree;
export function renameCatalogueKeys(tree: Record<string, unknown>, renames: Map<string, string>): { tree: Tree; renamed: string[]; taken: string[] };
