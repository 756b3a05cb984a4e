// Local and session storage that tolerate a missing or full store: a failed
// read gives the default, a failed write is ignored.

function local(): Storage | null {
  try {
    return typeof localStorage === "undefined" ? null : localStorage;
  } catch {
    return null;
  }
}

export function readKey(key: string): string | null {
  try {
    return local()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    local()?.setItem(key, value);
  } catch {
    // Full or unavailable storage: the value lives on in memory only.
  }
}

export function removeKey(key: string): void {
  try {
    local()?.removeItem(key);
  } catch {
    // As above.
  }
}

/** A stored boolean: on unless the text says "false". */
export function readSwitch(key: string): boolean {
  return readKey(key) !== "false";
}

export function readJson<T>(key: string, fallback: T): T {
  const text = readKey(key);
  if (text === null) return fallback;
  try {
    return JSON.parse(text) as T;
  } catch {
    return fallback;
  }
}

// Session storage lives for the page's lifetime: scroll positions and the like.

function session(): Storage | null {
  try {
    return typeof sessionStorage === "undefined" ? null : sessionStorage;
  } catch {
    return null;
  }
}

export function readSessionJson<T>(key: string, fallback: T): T {
  try {
    const text = session()?.getItem(key) ?? null;
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
}

export function writeSessionJson(key: string, value: unknown): void {
  try {
    session()?.setItem(key, JSON.stringify(value));
  } catch {
    // As for local storage: the value is simply not kept.
  }
}
