import Database from "better-sqlite3";
import { existsSync, renameSync } from "node:fs";
import { join } from "node:path";

// The shell's sql plugin (and the two fs calls the databases use) over real
// SQLite files in a folder, for page tests in Node. Errors read like the
// plugin's: SQLite's text and its result code, "database is locked (code: 5)".

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

const CODES: Record<string, number> = {
  SQLITE_ERROR: 1, SQLITE_BUSY: 5, SQLITE_LOCKED: 6, SQLITE_CONSTRAINT: 19, SQLITE_BUSY_SNAPSHOT: 517,
};

export interface FakeSql {
  invoke: Invoke;
  /** Every statement the page sent, by connection string. */
  statements: { db: string; query: string }[];
  /** A second connection to a file, as another process would hold it. */
  connect(fileName: string): Database.Database;
  closeAll(): void;
}

function bind(query: string, values: unknown[]): [string, Record<string, unknown>] {
  const params: Record<string, unknown> = {};
  const sql = query.replace(/\$(\d+)/g, (_, n: string) => {
    params[`p${n}`] = values[Number(n) - 1] ?? null;
    return `@p${n}`;
  });
  return [sql, params];
}

export function createFakeSql(dir: string, fallback?: Invoke): FakeSql {
  const open = new Map<string, Database.Database>();
  const closed = new Set<string>();
  const extra: Database.Database[] = [];
  const statements: FakeSql["statements"] = [];
  const fileOf = (db: unknown) => {
    const name = String(db);
    if (!name.startsWith("sqlite:") || name.includes("/")) throw `invalid database name: ${name}`;
    return join(dir, name.slice("sqlite:".length));
  };
  const connection = (db: unknown) => {
    const found = open.get(String(db));
    if (!found) throw closed.has(String(db)) ? `connection to ${String(db)} is closed` : `database ${String(db)} is not loaded`;
    return found;
  };
  const run = <T>(work: () => T): T => {
    try {
      return work();
    } catch (error) {
      const e = error as { message?: string; code?: string };
      if (typeof e.code === "string" && e.code.startsWith("SQLITE")) throw `${e.message} (code: ${CODES[e.code] ?? 1})`;
      throw error;
    }
  };
  const invoke: Invoke = async (cmd, args = {}) => {
    switch (cmd) {
      case "plugin:sql|load": {
        const name = String(args.db);
        if (!open.has(name)) open.set(name, new Database(fileOf(name), { timeout: 0 }));
        closed.delete(name);
        return name;
      }
      case "plugin:sql|execute": {
        const [sql, params] = bind(String(args.query), (args.values as unknown[]) ?? []);
        statements.push({ db: String(args.db), query: String(args.query) });
        return run(() => {
          const statement = connection(args.db).prepare(sql);
          if (statement.reader) {
            statement.all(params);
            return [0, 0];
          }
          const info = statement.run(params);
          return [info.changes, Number(info.lastInsertRowid)];
        });
      }
      case "plugin:sql|select": {
        const [sql, params] = bind(String(args.query), (args.values as unknown[]) ?? []);
        statements.push({ db: String(args.db), query: String(args.query) });
        return run(() => connection(args.db).prepare(sql).all(params));
      }
      case "plugin:sql|close": {
        open.get(String(args.db))?.close();
        open.delete(String(args.db));
        closed.add(String(args.db));
        return null;
      }
      case "plugin:fs|exists":
        return existsSync(join(dir, String(args.path)));
      case "plugin:fs|rename":
        renameSync(join(dir, String(args.oldPath)), join(dir, String(args.newPath)));
        return null;
      default:
        if (fallback) return fallback(cmd, args);
        throw `Command ${cmd} not found`;
    }
  };
  return {
    invoke,
    statements,
    connect(fileName) {
      const db = new Database(join(dir, fileName), { timeout: 0 });
      extra.push(db);
      return db;
    },
    closeAll() {
      for (const db of [...open.values(), ...extra]) if (db.open) db.close();
      open.clear();
    },
  };
}
