// Every request the service receives, in arrival order, as the client sent it:
// header names keep their case and order (from the raw header list), the body
// is kept as bytes.

export type HeaderList = [name: string, value: string][];

export interface JournalEntry {
  seq: number;
  time: number;
  method: string;
  path: string;
  // The query string without '?', exactly as sent ('' when there is none).
  query: string;
  headers: HeaderList;
  body: Buffer;
  httpVersion: string;
  // Whether a scripted answer (rather than the route's own handler) answered.
  scripted: boolean;
  // The status sent, once a head went out.
  status?: number;
  // Bytes read so far by a route that streams the body instead of keeping it.
  bodyLength?: number;
}

export interface JournalEntryJson extends Omit<JournalEntry, 'body'> {
  body: string;
  bodyBase64: string;
}

export interface JournalFilter {
  method?: string;
  path?: string;
  sinceSeq?: number;
}

export function headerPairs(rawHeaders: string[]): HeaderList {
  const pairs: HeaderList = [];
  for (let i = 0; i + 1 < rawHeaders.length; i += 2) pairs.push([rawHeaders[i], rawHeaders[i + 1]]);
  return pairs;
}

// The first value of a header, matched without regard to case.
export function headerValue(entry: { headers: HeaderList }, name: string): string | undefined {
  const wanted = name.toLowerCase();
  return entry.headers.find(([n]) => n.toLowerCase() === wanted)?.[1];
}

export function entryToJson(entry: JournalEntry): JournalEntryJson {
  return { ...entry, body: entry.body.toString('utf8'), bodyBase64: entry.body.toString('base64') };
}

export class Journal {
  private m_entries: JournalEntry[] = [];
  private m_nextSeq = 1;
  private m_beforeClear: ((entries: readonly JournalEntry[]) => void)[] = [];
  private m_waiters: { filter: JournalFilter; resolve: (entry: JournalEntry) => void }[] = [];

  record(entry: Omit<JournalEntry, 'seq' | 'time'>): JournalEntry {
    const full: JournalEntry = { ...entry, seq: this.m_nextSeq++, time: Date.now() };
    this.m_entries.push(full);
    this.m_waiters = this.m_waiters.filter((waiter) => {
      if (!matches(full, waiter.filter)) return true;
      waiter.resolve(full);
      return false;
    });
    return full;
  }

  entries(filter: JournalFilter = {}): JournalEntry[] {
    return this.m_entries.filter((entry) => matches(entry, filter));
  }

  last(filter: JournalFilter = {}): JournalEntry | undefined {
    return this.entries(filter).at(-1);
  }

  // The next sequence number: pass it as `sinceSeq` to see only later requests.
  mark(): number {
    return this.m_nextSeq;
  }

  // Resolves with the first entry (already recorded or yet to come) that matches.
  next(filter: JournalFilter): Promise<JournalEntry> {
    const found = this.entries(filter)[0];
    if (found) return Promise.resolve(found);
    return new Promise((resolve) => this.m_waiters.push({ filter, resolve }));
  }

  // `hook` runs before every clear, while the entries are still there.
  beforeClear(hook: (entries: readonly JournalEntry[]) => void): void {
    this.m_beforeClear.push(hook);
  }

  clear(): void {
    for (const hook of this.m_beforeClear) hook(this.m_entries);
    this.m_entries = [];
  }
}

function matches(entry: JournalEntry, filter: JournalFilter): boolean {
  if (filter.method && entry.method !== filter.method.toUpperCase()) return false;
  if (filter.path && entry.path !== filter.path) return false;
  if (filter.sinceSeq && entry.seq < filter.sinceSeq) return false;
  return true;
}
