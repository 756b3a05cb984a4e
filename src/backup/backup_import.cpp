/*
 * Restores a backup archive into a profile database. backup_import_transaction reads the manifest
 * and the favourites before it opens the database, then begins a transaction and hands over to an
 * Importer, which goes table by table and line by line: parse, filter, rewrite the owner, restore
 * media, upsert. The open transaction is shared state: end_batch_if_due commits it and begins
 * another while rows are flowing, so an error rolls back the current batch and leaves earlier ones
 * in place. Rows are matched by their table's key, so importing again updates them instead of
 * adding copies.
 */
#include "src/backup/backup_import.h"

#include "runtime/writer_process.h"
#include "src/backup/backup_archive.h"
#include "src/backup/backup_paths.h"
#include "src/backup/file_handle.h"
#include "src/backup/backup_tables.h"
#include "src/backup/owner_rewrite.h"
#include "tovix-api/src/rest/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/statvfs.h>
#include <thread>
#include <unistd.h>
#include <zip.h>

namespace tovix::backup {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Size of one read from the archive, both for row lines and for media files.
constexpr std::size_t read_buffer_bytes = 1 << 20;
// A batch ends once its row text and media bytes reach 32 MiB.
constexpr std::uint64_t batch_byte_limit = 33'554'431;
// Work time after which a batch is committed, even if it is far below the byte limit.
constexpr std::chrono::nanoseconds batch_duration = 300ms;
// Time without a transaction between two batches. With 300 ms of work to 60 ms of pause, the
// import leaves the database to others for about a sixth of the time.
constexpr std::chrono::milliseconds batch_pause = 60ms;
// Real favourites lists are a few KiB.
constexpr int max_row_depth = 128;
// The favourites are read whole, so they get the same limit as one row line.
constexpr std::size_t favorites_limit = max_row_line_bytes;

// The settings taken over from another app's archive; import_line drops rows with other keys.
constexpr std::array<std::string_view, 12> other_app_settings_keys {
    "privacy", "automation", "recentGifs", "autoTranslate", "browseFilters", "automation_rules",
    "chatInboxFilters", "locationPreferences", "rightNowPreferences", "sexualHealthPrepMode",
    "automation_age_defaults_seeded_v2", "automation_keywords_defaults_seeded",
};

// The own-profile tables are restored beside the live ones, for the page
// to upload again.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> restored_tables { {
    { "own_profile_details", "restored_profile_details" },
    { "own_profile_photos", "restored_profile_photos" },
    { "own_blocked_profiles", "restored_blocked_profiles" },
    { "own_albums", "restored_own_albums" },
    { "own_album_media", "restored_own_album_media" },
} };

// Stored as the type of a marker message and used as a part of its id.
constexpr std::string_view restored_marker_kind = "SystemRestored";

// The table rows are written to: "own_albums" becomes "restored_own_albums", and a name that is
// not listed stays as it is. Archive entries keep going by the original name.
std::string_view target_table(BackupTable const& table)
{
    for (auto const& [from, to] : restored_tables) {
        if (from == table.table)
            return to;
    }
    return table.table;
}

std::string join(std::vector<std::string> const& items)
{
    std::string out;
    for (auto const& item : items) {
        if (!out.empty())
            out += ", ";
        out += item;
    }
    return out;
}

// Builds the upsert for one table. For a table t with the columns id and body and the key id it
// gives: INSERT INTO t (id, body) VALUES (?1, ?2) ON CONFLICT(id) DO UPDATE SET body =
// excluded.body. The parameter numbers follow table.columns, and import_line binds in that order.
std::string row_statement_sql(BackupTable const& table)
{
    std::vector<std::string> columns;
    std::vector<std::string> placeholders;
    std::vector<std::string> updates;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        std::string column(table.columns[i]);
        columns.push_back(column);
        placeholders.push_back("?" + std::to_string(i + 1));
        // The key needs no update. For a conversation that is already in the database its present
        // archived state is kept as well; a new one takes that state from the backup.
        bool kept = column == table.key_column
            || (table.table == "conversations"
                && (column == "archived" || column == "archived_reason" || column == "archived_at"));
        if (!kept)
            updates.push_back(column + " = excluded." + column);
    }
    // A table with nothing to update needs DO NOTHING, since an empty SET list is not valid SQL.
    std::string action = updates.empty() ? "DO NOTHING" : "DO UPDATE SET " + join(updates);
    return "INSERT INTO " + std::string(target_table(table)) + " (" + join(columns) + ") VALUES (" + join(placeholders)
        + ") ON CONFLICT(" + std::string(table.key_column) + ") " + action;
}

using ZipFile = std::unique_ptr<::zip_file_t, int (*)(::zip_file_t*)>;

// Copies libzip's text for the entry's last error, so it stays usable after the entry is closed.
std::string file_error(::zip_file_t* file)
{
    return zip_error_strerror(zip_file_get_error(file));
}

// The lines of one archive entry, read through a 1 MiB buffer to the
// entry's end, so that its checksum is checked.
class LineReader {
public:
    // Takes over the open entry and closes it when the reader goes away.
    explicit LineReader(ZipFile file) : m_file(std::move(file)), m_buffer(read_buffer_bytes) { }

    // The next line without its line feed (or carriage return and line
    // feed); false after the last.
    Outcome<bool> next(std::string& line)
    {
        line.clear();
        // Tells a last line without a line feed from the real end: "a\nb" gives "a", "b", then
        // false, and "a\n" gives "a", then false.
        bool any = false;
        while (true) {
            // The buffer is used up. The end is taken from a read of 0 bytes, not from a short
            // read, so reading goes on until libzip itself reports the end.
            if (m_pos == m_end) {
                if (m_done)
                    return any ? checked(line) : Outcome<bool>(false);
                auto got = zip_fread(m_file.get(), m_buffer.data(), m_buffer.size());
                if (got < 0)
                    return std::unexpected(file_error(m_file.get()));
                m_pos = 0;
                m_end = std::size_t(got);
                m_done = got == 0;
                continue;
            }
            any = true;
            auto* start = m_buffer.data() + m_pos;
            // A line may span several buffers: without a line feed in the rest of this one, the
            // whole rest is added and the loop reads on.
            auto* newline = static_cast<char*>(std::memchr(start, '\n', m_end - m_pos));
            std::size_t length = newline ? std::size_t(newline - start) : m_end - m_pos;
            // Checked before the append, so `line` cannot grow past the limit however long the
            // archive's line is.
            if (line.size() + length > max_row_line_bytes)
                return std::unexpected("row line exceeds " + std::to_string(max_row_line_bytes >> 20) + " MiB");
            line.append(start, length);
            m_pos += length;
            if (newline) {
                ++m_pos;
                // Looked for in the collected line, not in the buffer, since the carriage return
                // may have been the last byte of the buffer before.
                if (line.ends_with('\r'))
                    line.pop_back();
                return checked(line);
            }
        }
    }

private:
    static Outcome<bool> checked(std::string const& line)
    {
        // The lossy conversion changes a text only where it is not valid UTF-8, so a difference
        // means bad bytes.
        if (api::utf8_lossy(line) != line)
            return std::unexpected(std::string(not_utf8_error));
        return true;
    }

    ZipFile m_file;
    std::vector<char> m_buffer;
    // The unread part of the buffer runs from m_pos up to, but not including, m_end.
    std::size_t m_pos = 0;
    std::size_t m_end = 0;
    bool m_done = false;
};

// write() may take less than it is given: if 4 of 10 bytes are written, the loop goes on with the
// other 6.
Outcome<> write_all(int fd, char const* data, std::size_t size)
{
    while (size > 0) {
        auto wrote = ::write(fd, data, size);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote < 0)
            return std::unexpected(errno_text(errno));
        data += wrote;
        size -= std::size_t(wrote);
    }
    return {};
}

// Picks the SQLite type from the JSON type, the counterpart of append_column_value in the export.
// Booleans become 1 or 0; arrays and objects have no column form and are refused.
Outcome<> bind_member(Statement& statement, int index, json const& value)
{
    switch (value.type()) {
    case json::value_t::null:
        return statement.bind_null(index);
    case json::value_t::boolean:
        return statement.bind_int(index, value.get<bool>() ? 1 : 0);
    case json::value_t::number_integer:
        return statement.bind_int(index, value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
        // Beyond the signed range SQLite itself keeps such a literal as a REAL.
        auto number = value.get<std::uint64_t>();
        // 9223372036854775807 still fits and is bound as an integer; 9223372036854775808 is bound
        // as a double.
        if (number <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return statement.bind_int(index, std::int64_t(number));
        return statement.bind_double(index, double(number));
    }
    case json::value_t::number_float:
        return statement.bind_double(index, value.get<double>());
    case json::value_t::string:
        return statement.bind_text(index, value.get_ref<std::string const&>());
    default:
        return std::unexpected(std::string("unsupported nested value in row"));
    }
}

// Does the row work of one import. The caller must have begun a transaction, and on success one is
// open again when the methods return, though not necessarily the same one. Several members are
// references, so the database, manifest, emitter and pacing must outlive the object.
class Importer {
public:
    Importer(Database& db, ::zip* rows, ::zip* media, fs::path media_dir, BackupManifestInfo const& manifest,
        std::optional<OwnerRewrite> rewrite, ProgressEmitter& progress, ImportPacing const& pacing)
        : m_db(db)
        , m_cache(db)
        , m_rows(rows)
        , m_media(media)
        , m_media_dir(std::move(media_dir))
        , m_manifest(manifest)
        , m_rewrite(std::move(rewrite))
        , m_progress(progress)
        , m_pacing(pacing)
    {
    }

    Outcome<std::uint64_t> import_tables(std::vector<std::string> const& categories);
    Outcome<std::uint64_t> restore_favorites(json const& favorites, std::int64_t owner_user_id);

private:
    Outcome<> import_table(BackupTable const& table, std::uint64_t index, std::uint64_t count);
    // What import_line needs from one line of a table to the next: the upsert text, whether to
    // note new conversations, and the running progress.
    struct TableRun {
        BackupTable const& table;
        std::string statement_sql;
        bool track_new = false;
        BackupProgress progress;
    };
    Outcome<> import_line(TableRun& run, std::string const& line);
    // The new media key, or none when the member names no archive entry.
    Outcome<std::optional<std::string>> restore_media(json const& row, MediaColumn const& column);
    Outcome<> end_batch_if_due(std::uint64_t bytes);
    Outcome<> write_markers();

    Database& m_db;
    StatementCache m_cache;
    ::zip* m_rows;
    ::zip* m_media;
    fs::path m_media_dir;
    BackupManifestInfo const& m_manifest;
    std::optional<OwnerRewrite> m_rewrite;
    ProgressEmitter& m_progress;
    ImportPacing const& m_pacing;
    // When the current batch began, by the pacing's clock.
    std::chrono::nanoseconds m_batch_start {};
    // Row text and media bytes since the last commit.
    std::uint64_t m_batch_bytes = 0;
    // Rows handled over all tables; restore_favorites adds its own count to this.
    std::uint64_t m_total = 0;
    // Conversations that were not in the database before this import; write_markers goes through
    // them after the last table.
    std::vector<std::string> m_new_conversations;
};

// Markers come after all tables: write_markers adds one only where the conversation has messages,
// and those may belong to a table that is imported after the conversations.
Outcome<std::uint64_t> Importer::import_tables(std::vector<std::string> const& categories)
{
    auto tables = select_tables(categories);
    m_batch_start = m_pacing.now();
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (auto done = import_table(*tables[i], i, tables.size()); !done)
            return std::unexpected(done.error());
    }
    // Filled only when the archive belongs to another account, since import_table turns the
    // tracking on just then.
    if (!m_new_conversations.empty()) {
        auto messages = table_exists(m_db, "messages");
        if (!messages)
            return std::unexpected(messages.error());
        if (*messages) {
            if (auto written = write_markers(); !written)
                return std::unexpected(written.error());
        }
    }
    return m_total;
}

Outcome<> Importer::import_table(BackupTable const& table, std::uint64_t index, std::uint64_t count)
{
    std::string export_name = table.export_name();
    std::optional<std::uint64_t> total;
    // The manifest's count serves progress alone; without one the total stays unknown and the rows
    // are still read to the end.
    if (auto found = m_manifest.row_counts.find(export_name); found != m_manifest.row_counts.end())
        total = found->second;
    m_progress.emit({ export_name, index, count, 0, total });

    auto exists = table_exists(m_db, target_table(table));
    if (!exists)
        return std::unexpected(exists.error());
    // A table the database lacks is skipped, not created, and its rows in the archive are not
    // read.
    if (!*exists)
        return {};
    std::string entry = table.entry_name();
    zip_int64_t located = zip_name_locate(m_rows, entry.c_str(), 0);
    // Some filtered tables may also read an entry named after the table itself, when the archive
    // has none under their own entry name.
    if (located < 0 && table.filter && table.filter->reads_legacy_entry) {
        entry = "tables/" + std::string(table.table) + ".jsonl";
        located = zip_name_locate(m_rows, entry.c_str(), 0);
    }
    if (located < 0) {
        // An archive without this entry is normal, since an export writes the chosen categories
        // alone. Other lookup errors end the import.
        if (zip_error_code_zip(zip_get_error(m_rows)) == ZIP_ER_NOENT)
            return {};
        return std::unexpected(archive_error(m_rows));
    }
    ZipFile file(zip_fopen_index(m_rows, zip_uint64_t(located), 0), zip_fclose);
    if (!file)
        return std::unexpected(archive_error(m_rows));

    // New conversations get a marker only when restoring for another account.
    TableRun run { table, row_statement_sql(table), m_rewrite && table.table == "conversations",
        { export_name, index, count, 0, total } };
    LineReader reader(std::move(file));
    std::string line;
    while (true) {
        // One line is held at a time, so memory use does not grow with the table.
        auto more = reader.next(line);
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        if (auto handled = import_line(run, line); !handled)
            return handled;
    }
    // Sent without throttling, so the final count is shown even if the last throttled event was
    // held back.
    m_progress.emit(run.progress);
    return {};
}

// Takes one row from text to database. A row that is filtered out is a success that changes
// nothing; an error ends the whole import. The filters and the owner rewrite come before the media
// step, so a row they drop leaves no file behind.
Outcome<> Importer::import_line(TableRun& run, std::string const& line)
{
    auto const& table = run.table;
    if (api::trim_unicode(line).empty())
        return {};
    json row;
    bool too_deep = false;
    try {
        // The callback returns true throughout, so it drops nothing; it only notes whether the
        // nesting went past the limit, which is tested after the parse.
        row = json::parse(line, [&](int depth, json::parse_event_t, json&) {
            too_deep = too_deep || depth > max_row_depth;
            return true;
        });
    } catch (json::parse_error const& error) {
        return std::unexpected("corrupt row in " + std::string(table.table) + ": " + error.what());
    }
    // The rewriting walks values recursively; rows are flat in practice.
    if (too_deep)
        return std::unexpected("corrupt row in " + std::string(table.table) + ": nested deeper than "
            + std::to_string(max_row_depth) + " levels");
    if (!row.is_object())
        return {};
    auto key = row.find(std::string(table.key_column));
    // A NULL key does not conflict with another NULL in SQLite, so the upsert could not recognise
    // such a row on a second import.
    if (key == row.end() || key->is_null())
        return {};
    if (m_manifest.from_other_app) {
        if (table.table == "sexual_health_encounters")
            return {};
        if (table.table == "settings") {
            auto name = row.find("key");
            // For settings the list is one of permitted keys: a row whose key is missing, no text
            // or not listed is left out.
            if (name == row.end() || !name->is_string()
                || std::ranges::find(other_app_settings_keys, name->get_ref<std::string const&>()) == other_app_settings_keys.end())
                return {};
        }
    }
    // A true answer means that the row is to be left out. Otherwise `row` has been changed in
    // place and goes on with the new owner.
    if (m_rewrite && rewrite_row(*m_rewrite, table, row))
        return {};

    bool missing_required = false;
    for (auto const& column : table.media_columns) {
        auto restored = restore_media(row, column);
        if (!restored)
            return std::unexpected(restored.error());
        // The name is added if the row lacks it, so a file found under the column's base64_name
        // also ends up under the column itself.
        auto& member = row[std::string(column.name)];
        if (*restored) {
            member = std::move(**restored);
        } else {
            member = nullptr;
            missing_required = missing_required || column.required;
        }
    }
    if (missing_required)
        return {};

    // These point into `row`, so the row must not change until they are bound. A column the
    // archive does not have points to a shared null, which lets archives with fewer columns be
    // read.
    std::vector<json const*> parameters;
    static json const null_member = nullptr;
    for (auto column : table.columns) {
        auto member = row.find(std::string(column));
        parameters.push_back(member == row.end() ? &null_member : &*member);
        if (parameters.back()->is_structured())
            return std::unexpected(std::string("unsupported nested value in row"));
    }
    // Has to happen before the upsert, after which the conversation would be there in every case.
    // A later line with the same id finds the row the first one inserted, so the id is noted once.
    if (run.track_new) {
        auto conversation = row.find("conversation_id");
        if (conversation != row.end() && conversation->is_string()) {
            auto const& id = conversation->get_ref<std::string const&>();
            auto known = m_cache.get("SELECT 1 FROM conversations WHERE conversation_id = ?1");
            if (!known)
                return std::unexpected(known.error());
            if (auto bound = (*known)->bind_text(1, id); !bound)
                return bound;
            auto found = (*known)->step();
            if (!found)
                return std::unexpected(found.error());
            (void)(*known)->reset();
            if (!*found)
                m_new_conversations.push_back(id);
        }
    }
    auto statement = m_cache.get(run.statement_sql);
    if (!statement)
        return std::unexpected(statement.error());
    // SQLite numbers parameters from 1: columns[0] goes to ?1, as row_statement_sql wrote it.
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (auto bound = bind_member(**statement, int(i + 1), *parameters[i]); !bound)
            return bound;
    }
    auto executed = (*statement)->step();
    if (!executed)
        return std::unexpected(executed.error());

    // Rows that update an existing one count too, not just new ones.
    ++run.progress.rows_done;
    m_progress.emit_throttled(run.progress);
    // Called after a complete row, so a commit does not come between a row and its media. The
    // media bytes were added by restore_media already; the length of the line is added here.
    if (auto batched = end_batch_if_due(line.size()); !batched)
        return batched;
    ++m_total;
    return {};
}

// Unpacks the file a row refers to into the media folder. The column's own name is tried first,
// then its base64_name. A member that is no object with a text "$mediaRef" gives none, which is no
// error.
Outcome<std::optional<std::string>> Importer::restore_media(json const& row, MediaColumn const& column)
{
    auto source = row.find(std::string(column.name));
    if (source == row.end() || source->is_null())
        source = row.find(std::string(column.base64_name));
    if (source == row.end() || !source->is_object())
        return std::nullopt;
    auto ref = source->find("$mediaRef");
    if (ref == source->end() || !ref->is_string())
        return std::nullopt;
    // The name only finds an entry: the file is written under a fresh key
    // inside the media folder, whatever the name says.
    auto const& name = ref->get_ref<std::string const&>();
    zip_int64_t index = zip_name_locate(m_media, name.c_str(), 0);
    // A reference to an entry the archive lacks is an error and ends the import, unlike a member
    // without a reference.
    if (index < 0)
        return std::unexpected(archive_error(m_media));
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(m_media, zip_uint64_t(index), 0, &info) != 0)
        return std::unexpected(archive_error(m_media));
    ZipFile file(zip_fopen_index(m_media, zip_uint64_t(index), 0), zip_fclose);
    if (!file)
        return std::unexpected(archive_error(m_media));

    std::error_code made;
    // Succeeds as well when the folder is already there.
    fs::create_directories(m_media_dir, made);
    if (made)
        return std::unexpected(made.message());
    // A new key for each restored file, so files from an earlier import or from the live profile
    // are not overwritten.
    std::string key = new_media_key();
    auto final_path = m_media_dir / key;
    // Named for this process, so the media sweep removes it at once should
    // the import be killed.
    auto temp_path = unique_temporary_path(final_path, ".part");
    auto attempt = [&]() -> Outcome<> {
        FileHandle out(::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (out.get() < 0)
            return std::unexpected(errno_text(errno));
        // A hostile archive may declare, or inflate to, more than the disk holds.
        bool sized = info.valid & ZIP_STAT_SIZE;
        struct statvfs space {};
        // Free space is blocks times block size: 1000 blocks of 4096 bytes hold 4,096,000, so an
        // entry declaring 5,000,000 is refused before a byte is written. If the system cannot
        // tell, the copy goes ahead.
        if (sized && ::fstatvfs(out.get(), &space) == 0 && info.size > std::uint64_t(space.f_bavail) * space.f_frsize)
            return std::unexpected("media entry " + name + " needs " + std::to_string(info.size)
                + " bytes, more than the disk has free");
        // Streamed through one buffer: a media file is never held whole.
        std::vector<char> buffer(read_buffer_bytes);
        std::uint64_t copied = 0;
        while (true) {
            auto got = zip_fread(file.get(), buffer.data(), buffer.size());
            if (got < 0)
                return std::unexpected(file_error(file.get()));
            if (got == 0)
                break;
            copied += std::uint64_t(got);
            // Stops before the excess is written. If 10 bytes are declared and the data reaches
            // 15, the loop ends with copied at 15, and the comparison below reports the mismatch.
            if (sized && copied > info.size)
                break;
            if (auto wrote = write_all(out.get(), buffer.data(), std::size_t(got)); !wrote)
                return wrote;
        }
        // Also catches an entry that ends early.
        if (sized && copied != info.size)
            return std::unexpected("media entry " + name + " holds " + std::to_string(copied) + " bytes, not the "
                + std::to_string(info.size) + " it declares");
        // A row line is short even when its file is large; counting the file lets a few big ones
        // end the batch.
        m_batch_bytes += copied;
        // A committed row may name the file: it reaches the disk first.
        if (::fsync(out.get()) != 0 || out.close() != 0)
            return std::unexpected(errno_text(errno));
        // The final name appears only after the data has been flushed and the file closed, so it
        // does not stand for a half-written file.
        if (::rename(temp_path.c_str(), final_path.c_str()) != 0)
            return std::unexpected(errno_text(errno));
        flush_directory(final_path.parent_path());
        return {};
    };
    if (auto written = attempt(); !written) {
        ::unlink(temp_path.c_str());
        return std::unexpected(written.error());
    }
    return key;
}

// Commits and begins anew when either limit is reached. Both are tested after a row, so one large
// media file can take a batch well past the byte limit.
Outcome<> Importer::end_batch_if_due(std::uint64_t bytes)
{
    m_batch_bytes += bytes;
    // With the limit at 33,554,431, a batch of exactly 33,554,432 bytes (32 MiB) is the smallest
    // to be ended by size.
    if (m_pacing.now() - m_batch_start < batch_duration && m_batch_bytes <= batch_byte_limit)
        return {};
    if (auto committed = m_db.execute("COMMIT"); !committed)
        return committed;
    // The page's own connection gets its turn.
    m_pacing.sleep(batch_pause);
    // IMMEDIATE asks for the write lock now, so a database that is busy shows up here and not at
    // some later row. On failure no transaction is open any more.
    if (auto begun = m_db.execute("BEGIN IMMEDIATE"); !begun)
        return begun;
    // Taken after the pause and the wait for the lock, so neither uses up the new batch's time.
    m_batch_start = m_pacing.now();
    m_batch_bytes = 0;
    return {};
}

// Adds a system message to each newly restored conversation that has messages; the EXISTS clause
// leaves the others out. All markers of one import share one timestamp.
Outcome<> Importer::write_markers()
{
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    // A clock set before 1970 would give a negative time; 0 is used then.
    std::int64_t t = std::max<std::int64_t>(0, now.count());
    for (auto const& id : m_new_conversations) {
        auto marker = m_cache.get("INSERT OR IGNORE INTO messages (\n"
                                  "            message_id, conversation_id, sender_id, timestamp, type, chat1_type, body_json, unsent,\n"
                                  "            local_history, reply_to_message_id, reply_preview_json, reactions_json, created_at, updated_at\n"
                                  "         )\n"
                                  "         SELECT ?1, ?2, 0, ?3, ?4, NULL, NULL, 0, 0, NULL, NULL, '[]', ?3, ?3\n"
                                  "         WHERE EXISTS (SELECT 1 FROM messages WHERE conversation_id = ?2)");
        if (!marker)
            return std::unexpected(marker.error());
        auto& statement = **marker;
        // For the conversation "abc" at time 1000 the id is
        // "local-system:SystemRestored:abc:1000".
        Outcome<> bound = statement.bind_text(1, "local-system:" + std::string(restored_marker_kind) + ":" + id + ":" + std::to_string(t));
        if (bound)
            bound = statement.bind_text(2, id);
        if (bound)
            bound = statement.bind_int(3, t);
        if (bound)
            bound = statement.bind_text(4, restored_marker_kind);
        if (!bound)
            return bound;
        if (auto done = statement.step(); !done)
            return std::unexpected(done.error());
    }
    return {};
}

// Stores the favourites in a table of their own and answers the rows of the whole import, tables
// included. Null, which read_favorites gives when there is nothing to restore, returns the count
// unchanged. Malformed elements are skipped one by one.
Outcome<std::uint64_t> Importer::restore_favorites(json const& favorites, std::int64_t owner_user_id)
{
    if (!favorites.is_array())
        return m_total;
    if (auto made = m_db.execute("CREATE TABLE IF NOT EXISTS restored_favorite_profiles (profile_id TEXT PRIMARY KEY, notes TEXT, phone_number TEXT)"); !made)
        return std::unexpected(made.error());
    std::string own = std::to_string(owner_user_id);
    std::uint64_t count = m_total;
    for (auto const& element : favorites) {
        if (!element.is_object())
            continue;
        auto member = element.find("profileId");
        if (member == element.end())
            continue;
        std::string id;
        // Ids may come as text or as a number; 123 and "123" both become the text 123.
        if (member->is_string())
            id = member->get<std::string>();
        else if (member->is_number())
            id = member->dump();
        else
            continue;
        // Digits only, which also drops numbers such as 1.5 or -3 after their conversion to text.
        // The importing account cannot be its own favourite.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos || id == own)
            continue;
        auto statement = m_cache.get("INSERT INTO restored_favorite_profiles (profile_id, notes, phone_number) VALUES (?1, ?2, ?3)\n"
                                     "                 ON CONFLICT(profile_id) DO UPDATE SET notes = excluded.notes, phone_number = excluded.phone_number");
        if (!statement)
            return std::unexpected(statement.error());
        Outcome<> bound = (*statement)->bind_text(1, id);
        int index = 2;
        for (auto field : { "notes", "phoneNumber" }) {
            auto value = element.find(field);
            // A missing, empty or non-text field is stored as NULL.
            bool text = value != element.end() && value->is_string() && !value->get_ref<std::string const&>().empty();
            if (bound)
                bound = text ? (*statement)->bind_text(index, value->get_ref<std::string const&>()) : (*statement)->bind_null(index);
            ++index;
        }
        if (!bound)
            return std::unexpected(bound.error());
        if (auto done = (*statement)->step(); !done)
            return std::unexpected(done.error());
        count += std::uint64_t(m_db.changes());
    }
    return count;
}

// The favourites value, or null when not asked for or not in the archive.
Outcome<json> read_favorites(::zip* archive, std::vector<std::string> const& categories)
{
    if (std::ranges::find(categories, favorites_category) == categories.end())
        return json(nullptr);
    std::string name = "remote/" + std::string(favorites_category) + ".json";
    zip_int64_t index = zip_name_locate(archive, name.c_str(), 0);
    if (index < 0) {
        // An archive without favourites is normal; other lookup errors end the import.
        if (zip_error_code_zip(zip_get_error(archive)) == ZIP_ER_NOENT)
            return json(nullptr);
        return std::unexpected(archive_error(archive));
    }
    auto text = read_entry_text(archive, std::uint64_t(index), favorites_limit);
    if (!text)
        return std::unexpected(text.error());
    // No text without an error means that the entry is over the limit.
    if (!*text)
        return std::unexpected("corrupt favorites entry: larger than " + std::to_string(favorites_limit >> 20) + " MiB");
    try {
        return json::parse(**text);
    } catch (json::parse_error const& error) {
        return std::unexpected("corrupt favorites entry: " + std::string(error.what()));
    }
}

// Keeps just the text of an opening error, the form used by the rest of the import.
Outcome<ZipArchive> open_archive(fs::path const& path)
{
    auto archive = open_backup_zip(path);
    if (!archive)
        return std::unexpected(archive.error().text);
    return std::move(*archive);
}

}

// The steady clock does not jump when the system time is set, so a batch cannot be stretched or
// cut short by that.
ImportPacing system_pacing()
{
    return {
        .now = [] { return std::chrono::steady_clock::now().time_since_epoch(); },
        .sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
    };
}

// The manifest, favourites and both archive handles are dealt with before the database is opened,
// so an archive that fails at one of them leaves the database untouched.
Outcome<nlohmann::ordered_json> backup_import_transaction(fs::path const& db_path, std::int64_t owner_user_id,
    fs::path const& src_path, std::vector<std::string> const& requested, ProgressEmitter& progress,
    ImportPacing const& pacing)
{
    auto rows = open_archive(src_path);
    if (!rows)
        return std::unexpected(rows.error());
    auto manifest = read_backup_manifest(rows->get());
    if (!manifest)
        return std::unexpected(manifest.error());
    if (!*manifest)
        return invalid_format();
    auto const& info = **manifest;
    std::optional<OwnerRewrite> rewrite;
    // Without this object import_line leaves owners as they are, and no conversations are tracked
    // for markers.
    if (info.owner_user_id != owner_user_id)
        rewrite.emplace(info.owner_user_id, owner_user_id);
    // For another app's archive the requested names go through backup_categories first; otherwise
    // they are used as given.
    auto categories = info.from_other_app ? backup_categories(requested) : requested;
    auto favorites = read_favorites(rows->get(), categories);
    if (!favorites)
        return std::unexpected(favorites.error());
    // A second handle on the same file: media entries are read through it while an entry of rows
    // is still partly read through the first.
    auto media = open_archive(src_path);
    if (!media)
        return std::unexpected(media.error());
    auto media_dir = profile_db_suffix(db_path);
    if (!media_dir)
        return std::unexpected(media_dir.error());
    auto db = Database::open_read_write(db_path);
    if (!db)
        return std::unexpected(db.error());
    if (auto begun = db->execute("BEGIN IMMEDIATE"); !begun)
        return std::unexpected(begun.error());

    // The Importer lives only inside this lambda, so the statements it prepared are gone before
    // the COMMIT or ROLLBACK below.
    Outcome<std::uint64_t> count = [&]() -> Outcome<std::uint64_t> {
        Importer importer(*db, rows->get(), media->get(), *media_dir, info, rewrite, progress, pacing);
        auto imported = importer.import_tables(categories);
        if (!imported)
            return imported;
        return importer.restore_favorites(*favorites, owner_user_id);
    }();
    // Undoes the rows since the last batch commit; batches committed before that stay. The
    // rollback's own result is ignored, since the first error is the one to report.
    if (!count) {
        (void)db->execute("ROLLBACK");
        return std::unexpected(count.error());
    }
    if (auto committed = db->execute("COMMIT"); !committed)
        return std::unexpected(committed.error());
    // Runs after the commit: if it fails, the caller gets an error although the rows are already
    // stored.
    if (auto reset = db->execute("PRAGMA user_version = 0"); !reset)
        return std::unexpected(reset.error());
    return nlohmann::ordered_json { { "ok", true }, { "rowsImported", *count } };
}

// Turns the file name from the request into a database path, and fails before the archive is
// opened if there is none.
Outcome<nlohmann::ordered_json> run_import_worker(std::expected<fs::path, std::string> const& data_dir,
    ImportRequest const& request, ProgressEmitter& progress, ImportPacing const& pacing)
{
    auto db_path = backup_db_path(data_dir, request.db_file_name);
    if (!db_path)
        return std::unexpected(db_path.error());
    return backup_import_transaction(*db_path, request.owner_user_id, request.src_path, request.categories, progress, pacing);
}

}
