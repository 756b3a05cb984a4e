// Every secret the service handed out or was sent: access and refresh tokens,
// request and challenge signatures, members' passwords. The end-to-end runs
// search their logs for them; a log that holds one fails the run.

import { headerValue, type JournalEntry } from './journal.ts';
import { accounts } from './routes/accounts.ts';
import { auth } from './routes/auth-data.ts';
import type { ServiceData } from './state.ts';

// Shorter values of secret-named fields are words like "Bearer", not secrets.
const MIN_SECRET_LENGTH = 6;

// Fields of request bodies whose values are secret wherever they appear.
const SECRET_FIELD = /password|token|signature|secret/i;

function bodySecrets(value: unknown, into: Set<string>, secretField = false): void {
  if (typeof value === 'string') {
    if (secretField) into.add(value);
  } else if (Array.isArray(value)) {
    for (const item of value) bodySecrets(item, into, secretField);
  } else if (value && typeof value === 'object') {
    for (const [key, item] of Object.entries(value)) bodySecrets(item, into, secretField || SECRET_FIELD.test(key));
  }
}

function requestSecrets(entry: JournalEntry, into: Set<string>): void {
  const bearer = /^Bearer (.+)$/.exec(headerValue(entry, 'authorization') ?? '');
  if (bearer) into.add(bearer[1]);
  const signature = headerValue(entry, 'x-sig');
  if (signature) into.add(signature);
  if (!entry.body.length) return;
  try {
    bodySecrets(JSON.parse(entry.body.toString('utf8')), into);
  } catch {
    // Not JSON: no fields to read.
  }
}

// Collects across resets and cleared journals, so a run's secrets stay known
// to its end.
export class SecretLedger {
  private readonly m_secrets = new Set<string>();

  noteRequests(entries: readonly JournalEntry[]): void {
    for (const entry of entries) requestSecrets(entry, this.m_secrets);
  }

  noteData(data: ServiceData): void {
    const state = auth(data);
    for (const token of Object.keys(state.accessTokens)) this.m_secrets.add(token);
    for (const token of Object.keys(state.refreshTokens)) this.m_secrets.add(token);
    for (const token of state.spentRefreshTokens ?? []) this.m_secrets.add(token);
    for (const user of Object.values(accounts(data).users)) this.m_secrets.add(user.password);
  }

  // What was noted, with the current data and requests.
  secrets(data: ServiceData, entries: readonly JournalEntry[]): string[] {
    this.noteData(data);
    this.noteRequests(entries);
    return [...this.m_secrets].filter((secret) => secret.length >= MIN_SECRET_LENGTH);
  }
}

// Where `log` holds one of `secrets`: a line for each, with the secret itself
// masked but for its first characters, so the failure does not leak it again.
// A short secret (a test password such as 'secret') counts only as a word of
// its own, so a word it is part of is no find.
export function leakedSecrets(log: string, secrets: readonly string[]): string[] {
  const found: string[] = [];
  for (const secret of new Set(secrets)) {
    const short = secret.length < 12;
    const escaped = secret.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
    const pattern = new RegExp(short ? `(?<![A-Za-z0-9_-])${escaped}(?![A-Za-z0-9_-])` : escaped);
    const match = pattern.exec(log);
    if (!match) continue;
    const lineStart = log.lastIndexOf('\n', match.index) + 1;
    const lineNumber = log.slice(0, match.index).split('\n').length;
    const masked = secret.slice(0, Math.min(4, Math.floor(secret.length / 3))) + '…';
    found.push(`${masked} (${secret.length} characters) at output line ${lineNumber}, column ${match.index - lineStart + 1}`);
  }
  return found;
}
