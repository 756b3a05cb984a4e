// Prints the statements the page runs to create a new profile database, so
// the native backup tests build their databases from the page's own schema.
// Run: tsx profile_schema_sql.mts > profile_schema.sql (a test compares the two).
import { createProfileTables } from "../../../frontend/src/data/profileSchema";
import type { SqlHandle } from "../../../frontend/src/data/sqlHandle";

const statements: string[] = [];
const recorder: SqlHandle = {
  db: "sqlite:fixture",
  // A new file: no table has columns yet.
  select: async () => [],
  execute: async (query) => {
    statements.push(query);
    return 0;
  },
  close: async () => {},
};

void createProfileTables(recorder).then(() => {
  process.stdout.write("-- Generated from frontend/src/data/profileSchema.ts by profile_schema_sql.mts; do not edit.\n");
  for (const statement of statements) process.stdout.write(`${statement};\n`);
});
