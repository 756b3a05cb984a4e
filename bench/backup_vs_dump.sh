#!/usr/bin/env bash
# The backup export against `sqlite3 db .dump | gzip` on the same synthetic
# profile database (built from the page's schema), both pinned to the same
# two cores, warm cache, medians of 5. Prints both times and their ratio.
# Usage: bench/backup_vs_dump.sh [build dir] [messages]   (350000 messages ≈ 300 MB)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/test}
messages=${2:-350000}
work=$(mktemp -d /tmp/tovix-backup-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
db=$work/chat-1.sqlite3
mkdir -p "$work/media-1"

{
  echo "PRAGMA journal_mode = WAL;"
  cat "$root/src/backup/tests/profile_schema.sql"
  cat <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2999)
INSERT INTO conversations (conversation_id, other_profile_id, name, participants_json, last_activity_timestamp,
  favorite, preview_json, created_at, updated_at)
SELECT 'conv-' || i, CAST(100000 + i AS TEXT), 'Member ' || i, '[1,' || (100000 + i) || ']', 1700000000000 + i,
  i % 7 = 0, '{"text":"last message preview"}', 1700000000000, 1700000000000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < $messages - 1)
INSERT INTO messages (message_id, conversation_id, sender_id, timestamp, type, body_json, reactions_json, created_at, updated_at)
SELECT printf('msg-%08d', i), 'conv-' || (i % 3000), CASE WHEN i % 2 THEN 1 ELSE 100000 + i % 3000 END,
  1700000000000 + i * 1000, 'text',
  '{"text":"' || substr(hex(randomblob(300)), 1, 600 + abs(random()) % 200) || '","mentions":[]}',
  '[]', 1700000000000 + i * 1000, 1700000000000 + i * 1000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999)
INSERT INTO media_files (media_key, conversation_id, message_id, kind, mime_type, file, content_hash, size_bytes, fetched_at)
SELECT 'key-' || i, 'conv-' || (i % 3000), printf('msg-%08d', i), 'image', 'image/jpeg', lower(hex(randomblob(16))),
  hex(randomblob(32)), 100000 + i, 1700000000000 FROM n;
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 199)
INSERT INTO settings (key, value) SELECT 'setting-' || i, '{"enabled":true,"value":' || i || '}' FROM n;
COMMIT;
SQL
} | sqlite3 "$db" > /dev/null
echo "database: $(du -m "$db" | cut -f1) MB, $messages messages"

pin=(taskset -c 0,1)
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
cat "$db" > /dev/null
"${pin[@]}" "$build/bench/backup_export_run" "$db" "$work/warm.zip" > /dev/null

export_times=()
dump_times=()
for _ in 1 2 3 4 5; do
  export_times+=("$("${pin[@]}" "$build/bench/backup_export_run" "$db" "$work/out.zip")")
  start=$(date +%s%N)
  "${pin[@]}" sh -c "sqlite3 '$db' .dump | gzip > '$work/out.sql.gz'"
  dump_times+=("$(( ($(date +%s%N) - start) / 1000000 ))")
done
export_ms=$(printf '%s\n' "${export_times[@]}" | median)
dump_ms=$(printf '%s\n' "${dump_times[@]}" | median)
echo "export: ${export_ms} ms ($(du -m "$work/out.zip" | cut -f1) MB)"
echo "sqlite3 .dump | gzip: ${dump_ms} ms ($(du -m "$work/out.sql.gz" | cut -f1) MB)"
awk -v e="$export_ms" -v d="$dump_ms" 'BEGIN { printf "ratio export / dump: %.2f (goal <= 1)\n", e / d }'
