/*
 * Copies the requested tables of a profile database, and the media files their rows name, into a
 * zip archive that ends with a manifest. Control runs from run_export_worker, which picks the
 * temporary name and renames the result, through backup_export, which opens the database and the
 * file, to an Exporter. There apply_fallback has to run before write(), because it makes the
 * temporary tables and in-memory photos that the table export then reads like stored ones. Row
 * counts gather in the Exporter while entries are written, which is why the manifest comes last. A
 * failing step returns its error text up to the worker, which removes the temporary file.
 */
#include "src/backup/backup_export.h"

#include "framework/bridge_protocol.h"
#include "runtime/base64.h"
#include "runtime/writer_process.h"
#include "src/backup/backup_paths.h"
#include "src/backup/file_handle.h"
#include "src/backup/backup_tables.h"
#include "src/backup/json_text.h"
#include "src/backup/zip_writer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <numeric>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovix::backup {

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// 1 << 20 is 1,048,576 bytes: the most resolve_media reads from a media file in one call.
constexpr std::size_t copy_buffer_bytes = 1 << 20;
// Rows are handed to the compressor in pieces of about this size.
constexpr std::size_t row_chunk_bytes = 256 << 10;

// Exact, case-sensitive match; an empty list requests nothing.
bool requested(std::vector<std::string> const& categories, std::string_view name)
{
    return std::ranges::find(categories, name) != categories.end();
}

// Indent -1 keeps the JSON on one line. The replace handler turns invalid UTF-8 into U+FFFD; the
// library's default handler would throw instead, and nothing here catches that.
std::string compact(nlohmann::json const& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Missing folders on the way to an archive are the user's alone (0700);
// folders that exist are left as they are.
std::error_code create_private_directories(fs::path const& dir)
{
    // What is_directory reports here is dropped: a path that cannot be examined counts as absent,
    // and the mkdir below then gives the reason.
    std::error_code error;
    // The empty path ends the recursion for a relative path: "a/b" leads to "a", then to "".
    if (dir.empty() || fs::is_directory(dir, error))
        return {};
    // Parents first: when only /x exists, /x/a/b makes /x/a and then /x/a/b.
    if (auto failed = create_private_directories(dir.parent_path()))
        return failed;
    // The folder may have appeared between the check and this call, so EEXIST is not a failure.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return { errno, std::generic_category() };
    return {};
}

// The state of one export. It keeps references to the category list and the progress emitter, so
// both must outlive it. The media number and the row counts are not reset, so an object serves one
// archive.
class Exporter {
public:
    Exporter(Database db, fs::path media_dir, std::vector<std::string> const& categories, ProgressEmitter& progress)
        : m_db(std::move(db))
        , m_media_dir(std::move(media_dir))
        , m_categories(categories)
        , m_progress(progress)
    {
    }

    Outcome<> apply_fallback(nlohmann::json const& remote_entries);
    Outcome<> write(ZipWriter& zip, std::int64_t owner_user_id, nlohmann::json const& remote_entries);

private:
    Outcome<> export_table(ZipWriter& zip, BackupTable const& table, std::uint64_t index, std::uint64_t count);
    // The member text of a media column, or none when the value does not
    // resolve to a file.
    Outcome<std::optional<std::string>> resolve_media(ZipWriter& zip, sqlite3_stmt* row, int column);
    Outcome<> write_remote(ZipWriter& zip, nlohmann::json const& remote_entries);

    // Opened read-only by backup_export; the TEMP tables of apply_fallback can still be made,
    // since SQLite keeps them apart from the database file.
    Database m_db;
    fs::path m_media_dir;
    std::vector<std::string> const& m_categories;
    ProgressEmitter& m_progress;
    // Decoded photos from the page under the key that the temporary table's `file` column holds.
    // resolve_media looks here before it tries the media folder.
    std::map<std::string, Bytes> m_fallback_media;
    // Number of the next media entry. It runs on across tables, so two entries cannot share a
    // name.
    std::uint64_t m_next_media = 0;
    // Rows written per export name, for the manifest. A table that the database lacks gets no
    // member.
    nlohmann::json m_row_counts = nlohmann::json::object();
};

Outcome<> Exporter::apply_fallback(nlohmann::json const& remote_entries)
{
    // This check must stay ahead of the lookup: operator[] on a const JSON object is undefined for
    // a missing name.
    if (!remote_entries.is_object() || !remote_entries.contains("ownProfileFallback"))
        return {};
    auto const& fallback = remote_entries["ownProfileFallback"];
    if (!fallback.is_object())
        return {};
    auto details = fallback.find("details");
    if (details != fallback.end() && details->is_object() && requested(m_categories, "profile_details")) {
        auto empty = table_missing_or_empty(m_db, "own_profile_details");
        if (!empty)
            return std::unexpected(empty.error());
        // Stored rows win; the page's copy is used only when there are none.
        if (*empty) {
            if (auto made = m_db.execute("CREATE TEMP TABLE own_profile_details (key TEXT PRIMARY KEY, data_json TEXT)"); !made)
                return made;
            auto insert = m_db.prepare("INSERT INTO temp.own_profile_details (key, data_json) VALUES ('profile', ?1)");
            if (!insert)
                return std::unexpected(insert.error());
            if (auto bound = insert->bind_text(1, compact(*details)); !bound)
                return bound;
            if (auto done = insert->step(); !done)
                return std::unexpected(done.error());
        }
    }
    auto photos = fallback.find("photos");
    if (photos == fallback.end() || !photos->is_array() || photos->empty() || !requested(m_categories, "profile_photos"))
        return {};
    auto empty = table_missing_or_empty(m_db, "own_profile_photos");
    if (!empty)
        return std::unexpected(empty.error());
    if (!*empty)
        return {};
    if (auto made = m_db.execute("CREATE TEMP TABLE own_profile_photos (\n"
                                 "                    media_hash TEXT PRIMARY KEY, position INTEGER NOT NULL, mime_type TEXT, file TEXT\n"
                                 "                )");
        !made)
        return made;
    // media_hash is the primary key, so OR IGNORE keeps the first photo of a hash and drops later
    // ones without an error.
    auto insert = m_db.prepare("INSERT OR IGNORE INTO temp.own_profile_photos (media_hash, position, mime_type, file)\n"
                               "                 VALUES (?1, ?2, ?3, ?4)");
    if (!insert)
        return std::unexpected(insert.error());
    // The position is the index in the page's array, so a skipped item leaves a gap: with three
    // photos and a malformed second one, positions 0 and 2 are stored.
    for (std::size_t position = 0; position < photos->size(); ++position) {
        auto const& photo = (*photos)[position];
        if (!photo.is_object())
            continue;
        auto hash = photo.find("mediaHash");
        auto data = photo.find("dataBase64");
        if (hash == photo.end() || !hash->is_string() || data == photo.end() || !data->is_string())
            continue;
        // Data that does not decode costs this photo alone, not the export.
        auto bytes = base64_decode(data->get_ref<std::string const&>(), Base64Form::Canonical);
        if (!bytes)
            continue;
        auto mime = photo.find("mimeType");
        // The photo has no file on disk. A key of the usual form gets the row through
        // is_valid_media_key in resolve_media, which then finds the bytes in m_fallback_media.
        std::string key = new_media_key();
        // `bound` carries the first failure past the remaining binds to the one check below.
        Outcome<> bound = insert->bind_text(1, hash->get_ref<std::string const&>());
        if (bound)
            bound = insert->bind_int(2, std::int64_t(position));
        if (bound)
            bound = mime != photo.end() && mime->is_string() ? insert->bind_text(3, mime->get_ref<std::string const&>()) : insert->bind_null(3);
        if (bound)
            bound = insert->bind_text(4, key);
        if (!bound)
            return bound;
        if (auto done = insert->step(); !done)
            return std::unexpected(done.error());
        // The count is 0 when OR IGNORE dropped a repeated hash; bytes kept for it would belong to
        // no row.
        if (sqlite3_changes(m_db.raw()) > 0)
            m_fallback_media.emplace(key, Bytes(bytes->begin(), bytes->end()));
        // SQLite refuses new bindings on a statement that has been stepped and not reset.
        if (auto reset = insert->reset(); !reset)
            return reset;
    }
    return {};
}

// Tables, then favourites, then the manifest: the first two fill m_row_counts, so a manifest
// written earlier would lack counts.
Outcome<> Exporter::write(ZipWriter& zip, std::int64_t owner_user_id, nlohmann::json const& remote_entries)
{
    auto tables = select_tables(m_categories);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        // The position and the number of selected tables go along for progress. A table missing
        // from the database still takes up its position, so the numbers a page sees may skip.
        if (auto done = export_table(zip, *tables[i], i, tables.size()); !done)
            return done;
    }
    if (auto done = write_remote(zip, remote_entries); !done)
        return done;
    // The manifest's time is in milliseconds since the Unix epoch, so one second after it would
    // read 1000.
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
    nlohmann::json manifest {
        { "app", product_word },
        { "categories", m_categories },
        { "exportedAt", std::int64_t(now.count()) },
        { "ownerUserId", owner_user_id },
        { "rowCounts", m_row_counts },
        { "version", archive_version },
    };
    // The manifest entry is not ended here; backup_export calls finish() straight after this
    // method.
    if (auto begun = zip.begin_deflated("manifest.json"); !begun)
        return begun;
    return zip.write(compact(manifest));
}

// Goes by the type SQLite stored for this value, not by the column's declared type, so one column
// can yield a number in one row and a text in the next. Blobs become base64 text, and NULL falls
// to the default.
void append_column_value(std::string& out, sqlite3_stmt* row, int column)
{
    switch (sqlite3_column_type(row, column)) {
    case SQLITE_INTEGER:
        append_json_integer(out, sqlite3_column_int64(row, column));
        break;
    case SQLITE_FLOAT:
        append_json_real(out, sqlite3_column_double(row, column));
        break;
    case SQLITE_TEXT: {
        // The text is fetched before its length, since sqlite3_column_bytes then counts the UTF-8
        // form. Taking the length also keeps text that holds a zero byte whole.
        auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(row, column));
        append_json_string(out, std::string_view(text, sqlite3_column_bytes(row, column)));
        break;
    }
    case SQLITE_BLOB: {
        // SQLite answers a null pointer for a blob of no bytes; with the length 0 it makes an
        // empty span.
        auto const* data = static_cast<std::uint8_t const*>(sqlite3_column_blob(row, column));
        append_base64_string(out, std::span(data, std::size_t(sqlite3_column_bytes(row, column))));
        break;
    }
    default:
        out += "null";
    }
}

// Writes one table as one JSON object per line. A table the database lacks is no error: it leaves
// neither an entry nor a row count.
Outcome<> Exporter::export_table(ZipWriter& zip, BackupTable const& table, std::uint64_t index, std::uint64_t count)
{
    std::string name(table.table);
    auto exists = table_exists(m_db, name);
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists)
        return {};
    std::string filter = table.filter ? " WHERE " + std::string(table.filter->where_clause) : std::string();
    std::string export_name = table.export_name();

    // Serves progress alone. The manifest gets `written`, which can be lower: of 100 counted rows,
    // 3 with an unresolved required file leave 97.
    std::uint64_t total = 0;
    {
        auto counting = m_db.prepare("SELECT COUNT(*) FROM " + name + filter);
        auto row = counting ? counting->step() : Outcome<bool>(std::unexpected(counting.error()));
        if (!row)
            return std::unexpected("failed to count " + name + ": " + row.error());
        total = std::uint64_t(sqlite3_column_int64(counting->raw(), 0));
    }
    m_progress.emit({ export_name, index, count, 0, total });

    // Media files become archive entries of their own while the rows are being read, so the
    // table's entry cannot be open at the same time. Such a table collects its row text in memory
    // and writes it after the loop; a table without media columns streams.
    bool buffered = !table.media_columns.empty();
    if (!buffered) {
        if (auto begun = zip.begin_deflated(table.entry_name()); !begun)
            return begun;
    }

    // Naming the columns makes result column c the same as table.columns[c]; `keys` and
    // `media_members` rely on that index too.
    std::string columns;
    for (auto const& column : table.columns) {
        if (!columns.empty())
            columns += ", ";
        columns += column;
    }
    auto query = m_db.prepare("SELECT " + columns + " FROM " + name + filter + " ORDER BY " + table.order_key());
    if (!query)
        return std::unexpected("failed to query " + name + ": " + query.error());
    // SQLite reads an unbound parameter as NULL, so a filter that held one could quietly match the
    // wrong rows.
    if (query->parameter_count() > 0)
        return std::unexpected("failed to query " + name + ": the query takes parameters");

    // Members in byte order of their keys, whatever the column order.
    std::vector<int> member_order(table.columns.size());
    // Holds column indexes, not names: for the columns "id", "body" the sorted order is 1, 0, and
    // "body" is written first.
    std::iota(member_order.begin(), member_order.end(), 0);
    std::ranges::sort(member_order, {}, [&](int i) { return table.columns[i]; });
    // Each name is quoted and escaped once here, colon included, instead of once per row.
    std::vector<std::string> keys;
    for (auto const& column : table.columns) {
        std::string key;
        append_json_string(key, column);
        keys.push_back(key + ":");
    }

    std::string text;
    // Slots of media columns are overwritten for each row. The others stay empty for good, which
    // tells the row writer below to read the column itself.
    std::vector<std::optional<std::string>> media_members(table.columns.size());
    std::uint64_t written = 0;
    while (true) {
        auto more = query->step();
        if (!more)
            return std::unexpected("failed to read row from " + name + ": " + more.error());
        if (!*more)
            break;
        bool leave_out = false;
        // Media columns come before the row's text, since a required file that is missing drops
        // the whole row and nothing of it may have been added by then.
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            auto const* media = table.media_column(table.columns[c]);
            if (!media)
                continue;
            auto member = resolve_media(zip, query->raw(), int(c));
            if (!member)
                return std::unexpected(member.error());
            // An unresolved optional file leaves the row in place with a null member.
            if (!*member && media->required)
                leave_out = true;
            media_members[c] = member->value_or("null");
        }
        if (leave_out)
            continue;
        text += '{';
        for (std::size_t m = 0; m < member_order.size(); ++m) {
            int c = member_order[m];
            if (m > 0)
                text += ',';
            text += keys[c];
            if (media_members[c])
                text += *media_members[c];
            else
                append_column_value(text, query->raw(), c);
        }
        text += "}\n";
        ++written;
        // 256 << 10 is 262,144 bytes. The check follows a complete line, so a piece may be larger
        // than that but does not split a row.
        if (!buffered && text.size() >= row_chunk_bytes) {
            if (auto wrote = zip.write(text); !wrote)
                return wrote;
            text.clear();
        }
        m_progress.emit_throttled({ export_name, index, count, written, total });
    }
    // The last media entry has been ended by now, so the table's own entry can begin.
    if (buffered) {
        if (auto begun = zip.begin_deflated(table.entry_name()); !begun)
            return begun;
    }
    // The remainder, or the whole text of a buffered table. With no rows it is empty, and the
    // archive still gets the entry and a count of 0.
    if (auto wrote = zip.write(text); !wrote)
        return wrote;
    if (auto ended = zip.end_entry(); !ended)
        return ended;
    m_row_counts[export_name] = written;
    m_progress.emit({ export_name, index, count, written, total });
    return {};
}

// Copies the media into a stored entry of its own and answers an object that points to it. Two
// rows with the same key get an entry each. A value that is no text, no valid key, or names no
// file that opens is "none"; a failure while copying ends the export.
Outcome<std::optional<std::string>> Exporter::resolve_media(ZipWriter& zip, sqlite3_stmt* row, int column)
{
    if (sqlite3_column_type(row, column) != SQLITE_TEXT)
        return std::nullopt;
    auto const* raw = reinterpret_cast<char const*>(sqlite3_column_text(row, column));
    // The value is known to be text, so a null pointer here means that SQLite failed, not that the
    // value is NULL.
    if (!raw)
        return std::unexpected(std::string(sqlite3_errmsg(sqlite3_db_handle(row))));
    std::string key(raw, std::size_t(sqlite3_column_bytes(row, column)));
    // The key is joined to the media folder's path below, so a text that is no valid key must stop
    // here.
    if (!is_valid_media_key(key))
        return std::nullopt;

    auto entry = "media/" + std::to_string(m_next_media) + ".bin";
    if (auto held = m_fallback_media.find(key); held != m_fallback_media.end()) {
        ++m_next_media;
        if (auto begun = zip.begin_stored(entry, held->second.size()); !begun)
            return std::unexpected(begun.error());
        auto const& bytes = held->second;
        if (auto wrote = zip.write(std::string_view(reinterpret_cast<char const*>(bytes.data()), bytes.size())); !wrote)
            return std::unexpected(wrote.error());
    } else {
        // Whatever the reason, a file that does not open counts as missing.
        FileHandle file(::open((m_media_dir / key).c_str(), O_RDONLY | O_CLOEXEC));
        if (file.get() < 0)
            return std::nullopt;
        struct stat info {};
        // begin_stored takes the size ahead of the data, so it is asked of the open descriptor.
        std::uint64_t size = ::fstat(file.get(), &info) == 0 ? std::uint64_t(info.st_size) : 0;
        ++m_next_media;
        if (auto begun = zip.begin_stored(entry, size); !begun)
            return std::unexpected(begun.error());
        std::string buffer(copy_buffer_bytes, '\0');
        while (true) {
            auto got = ::read(file.get(), buffer.data(), buffer.size());
            // A signal may interrupt the read before it got data; it is tried again.
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(errno_text(errno));
            if (got == 0)
                break;
            if (auto wrote = zip.write(std::string_view(buffer.data(), std::size_t(got))); !wrote)
                return std::unexpected(wrote.error());
        }
    }
    if (auto ended = zip.end_entry(); !ended)
        return std::unexpected(ended.error());
    // The first file of an archive gives {"$mediaRef":"media/0.bin"}, the form the import looks
    // for in restore_media.
    std::string member = "{\"$mediaRef\":";
    append_json_string(member, entry);
    member += '}';
    return member;
}

Outcome<> Exporter::write_remote(ZipWriter& zip, nlohmann::json const& remote_entries)
{
    nlohmann::json entries = remote_entries.is_object() ? remote_entries : nlohmann::json::object();
    bool want_favorites = requested(m_categories, favorites_category);
    // A list supplied by the page wins; the database is asked only when there is none.
    if (want_favorites && !entries.contains(favorites_category)) {
        auto favorites = favorite_conversations(m_db);
        if (!favorites)
            return std::unexpected(favorites.error());
        entries[std::string(favorites_category)] = std::move(*favorites);
    }
    // A JSON object keeps its members in byte order of their names.
    for (auto const& [name, value] : entries.items()) {
        // Other members the page sent, such as "ownProfileFallback", stay out of the archive.
        if (name != favorites_category || !want_favorites)
            continue;
        if (auto begun = zip.begin_deflated("remote/" + name + ".json"); !begun)
            return begun;
        if (auto wrote = zip.write(compact(value)); !wrote)
            return wrote;
        if (auto ended = zip.end_entry(); !ended)
            return ended;
        // A value that is no array is written as it is, but gets no row count.
        if (value.is_array())
            m_row_counts[name] = value.size();
    }
    return {};
}

}

// A missing `conversations` table gives an empty array. DISTINCT works on the pair of id and name,
// so a partner stored under two names appears twice.
Outcome<nlohmann::json> favorite_conversations(Database& db)
{
    auto result = nlohmann::json::array();
    auto exists = table_exists(db, "conversations");
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists)
        return result;
    auto query = db.prepare("SELECT DISTINCT other_profile_id, name FROM conversations\n"
                            "         WHERE favorite = 1 AND other_profile_id IS NOT NULL AND other_profile_id != ''");
    if (!query)
        return std::unexpected(query.error());
    while (true) {
        auto more = query->step();
        if (!more)
            return std::unexpected(more.error());
        if (!*more)
            break;
        auto* row = query->raw();
        auto const* id = reinterpret_cast<char const*>(sqlite3_column_text(row, 0));
        // The query leaves out NULL ids, so a null pointer is a failure inside SQLite.
        if (!id)
            return std::unexpected(db.error_text());
        nlohmann::json name = nullptr;
        if (sqlite3_column_type(row, 1) != SQLITE_NULL)
            name = std::string(reinterpret_cast<char const*>(sqlite3_column_text(row, 1)), sqlite3_column_bytes(row, 1));
        result.push_back({ { "displayName", name }, { "profileId", std::string(id, sqlite3_column_bytes(row, 0)) } });
    }
    return result;
}

// The database is opened and the fallback applied before the old temporary file is touched, so an
// error in either leaves that file alone.
Outcome<> backup_export(fs::path const& db_path, std::int64_t owner_user_id, fs::path const& temp_path,
    std::vector<std::string> const& categories, nlohmann::json const& remote_entries, ProgressEmitter& progress)
{
    auto media_dir = profile_db_suffix(db_path);
    if (!media_dir)
        return std::unexpected(media_dir.error());
    auto db = Database::open_read_only(db_path);
    if (!db)
        return std::unexpected(db.error());
    Exporter exporter(std::move(*db), std::move(*media_dir), categories, progress);
    if (auto applied = exporter.apply_fallback(remote_entries); !applied)
        return applied;

    // Private: the archive holds chats, and its name in Downloads is easy
    // to guess. A file or link left at that name is replaced, never
    // followed or reused.
    if (::unlink(temp_path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(errno_text(errno));
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return std::unexpected(errno_text(errno));
    // The process's umask can take bits away from the mode given to open(); this sets exactly
    // 0600.
    if (::fchmod(fd, 0600) != 0) {
        // close() may overwrite errno, so it is kept first.
        int error = errno;
        ::close(fd);
        return std::unexpected(errno_text(error));
    }
    // The descriptor goes to the writer here; this function does not close it afterwards.
    auto zip = ZipWriter::over_descriptor(fd);
    if (!zip)
        return std::unexpected(zip.error());
    if (auto wrote = exporter.write(*zip, owner_user_id, remote_entries); !wrote)
        return wrote;
    return zip->finish();
}

// The steps run in a lambda so that a failure at one of them comes out at a single place, where
// the temporary file is removed.
Outcome<> run_export_worker(std::expected<fs::path, std::string> const& data_dir, ExportRequest const& request,
    ProgressEmitter& progress)
{
    auto temp_path = partial_path(request.dest_path);
    auto attempt = [&]() -> Outcome<> {
        auto parent = request.dest_path.parent_path();
        if (auto error = create_private_directories(parent))
            return std::unexpected(error.message());
        auto db_path = backup_db_path(data_dir, request.db_file_name);
        if (!db_path)
            return std::unexpected(db_path.error());
        if (auto wrote = backup_export(*db_path, request.owner_user_id, temp_path, request.categories,
                request.remote_entries, progress);
            !wrote)
            return wrote;
        // Both names are in one folder, so the rename swaps the archive in one step: a reader
        // finds the old one or the complete new one.
        if (::rename(temp_path.c_str(), request.dest_path.c_str()) != 0)
            return std::unexpected(errno_text(errno));
        // The new name reaches the disk too.
        flush_directory(parent);
        return {};
    };
    auto outcome = attempt();
    if (!outcome) {
        std::error_code ignored;
        // There may be no file yet, as when the folder could not be made. The removal's own error
        // is dropped, so the caller sees the first one.
        fs::remove(temp_path, ignored);
    }
    return outcome;
}

}
