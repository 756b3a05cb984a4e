import { invoke as bridgeInvoke } from "../bridge";
import { logger } from "../state/logger";

// A database reached through the shell's sql plugin. Statements use the
// numbered placeholders "$1".."$n"; values are strings, numbers or null.

export type SqlValue = string | number | null;
export type Row = Record<string, unknown>;
export type Invoke = <T>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface SqlHandle {
  /** The connection string, "sqlite:" + file name. */
  readonly db: string;
  select<T extends Row = Row>(query: string, values?: SqlValue[]): Promise<T[]>;
  /** Answers the number of rows affected. */
  execute(query: string, values?: SqlValue[]): Promise<number>;
  close(): Promise<void>;
}

/** The text of any thrown value: an error's message, a string itself, else its JSON. */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message;
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && typeof (error as { message?: unknown }).message === "string") {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

export function isLockError(error: unknown): boolean {
  const text = errorText(error);
  return /database is locked/i.test(text) || /\(code:\s*(5|517)\)/i.test(text);
}

export function isClosedError(error: unknown): boolean {
  return /closed pool|connection.*closed|pool.*closed/i.test(errorText(error));
}

/** Loads a database through the plugin; the handle answers by the connection string the plugin gave back. */
export async function loadDatabase(db: string, label: string, invoke: Invoke = bridgeInvoke): Promise<SqlHandle> {
  const answered = await invoke<unknown>("plugin:sql|load", { db });
  const name = typeof answered === "string" && answered !== "" ? answered : db;
  return guardClosed(
    {
      db: name,
      select: <T extends Row>(query: string, values: SqlValue[] = []) =>
        invoke<T[]>("plugin:sql|select", { db: name, query, values }).then((rows) => (Array.isArray(rows) ? rows : [])),
      execute: (query, values = []) =>
        invoke<unknown>("plugin:sql|execute", { db: name, query, values }).then((answer) =>
          Array.isArray(answer) && typeof answer[0] === "number" ? answer[0] : 0,
        ),
      close: () => invoke<unknown>("plugin:sql|close", { db: name }).then(() => undefined),
    },
    label,
  );
}

/**
 * A statement racing a profile switch meets a closed connection: reads then
 * answer nothing and writes are dropped, each with a warning, instead of
 * failing the screen that asked.
 */
export function guardClosed(handle: SqlHandle, label: string): SqlHandle {
  return {
    db: handle.db,
    async select<T extends Row>(query: string, values?: SqlValue[]) {
      try {
        return await handle.select<T>(query, values);
      } catch (error) {
        if (!isClosedError(error)) throw error;
        logger.warn(`[${label}] select skipped: connection pool already closed`, { query });
        return [];
      }
    },
    async execute(query, values) {
      try {
        return await handle.execute(query, values);
      } catch (error) {
        if (!isClosedError(error)) throw error;
        logger.warn(`[${label}] write dropped: connection pool already closed`, { query });
        return 0;
      }
    },
    close: () => handle.close(),
  };
}

/** "$1, $2, ..." for an IN list, starting after `offset` values already bound. */
export function placeholders(count: number, offset = 0): string {
  return Array.from({ length: count }, (_, i) => `$${offset + i + 1}`).join(", ");
}

export function chunks<T>(items: T[], size: number): T[][] {
  const out: T[][] = [];
  for (let i = 0; i < items.length; i += size) out.push(items.slice(i, i + size));
  return out;
}
