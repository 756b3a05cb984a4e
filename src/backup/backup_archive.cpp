/*
 * Opens backup archives, checks their manifest and turns it into JSON answers for one file or a
 * whole folder. Both paths open the zip first and then read the manifest, which goes through a
 * size-limited entry reader before it is parsed. Inspecting one file keeps read errors apart from
 * an unusable format, while listing a folder skips any file that fails at either step. The archive
 * handle is owned by a smart pointer and must outlive the entries read from it.
 */
#include "src/backup/backup_archive.h"

#include "src/backup/backup_tables.h"
#include "tovix-api/src/rest/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

namespace tovix::backup {

namespace {

namespace fs = std::filesystem;

// Real manifests are a few KiB; a larger one is no backup of ours, and
// reading it whole could exhaust memory (a listing reads every archive).
constexpr std::size_t manifest_limit = 1 << 20;

// The JSON library stores parsed non-negative integers as unsigned, so those are range-checked
// first: 9223372036854775808 gives none instead of wrapping to a negative number. Fractions,
// strings and other types give none as well.
std::optional<std::int64_t> int64_of(nlohmann::json const& value)
{
    if (value.is_number_unsigned()) {
        auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return std::int64_t(number);
    }
    if (value.is_number_integer())
        return value.get<std::int64_t>();
    return std::nullopt;
}

std::string zip_entry_error(::zip_file_t* file)
{
    return zip_error_strerror(zip_file_get_error(file));
}

// Accepts "a.zip" and "a.ZIP", but not ".zip", whose only dot starts the name, nor "a.zip.part",
// since the last dot counts.
bool has_zip_extension(std::string const& name)
{
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return false;
    std::string extension = name.substr(dot + 1);
    return extension.size() == 3 && std::tolower(extension[0]) == 'z' && std::tolower(extension[1]) == 'i'
        && std::tolower(extension[2]) == 'p';
}

// Gives none for whatever keeps the file out of the list. The sort key is written only on success,
// so callers must not use it otherwise.
std::optional<nlohmann::ordered_json> summarize_backup_file(fs::path const& path, std::int64_t& sort_key)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    std::string text = path.string();
    // The path goes into JSON text, which must be UTF-8; a path that changes under the lossy
    // conversion could not be handed back to open the same file.
    if (api::utf8_lossy(text) != text || path.filename().empty())
        return std::nullopt;
    auto archive = open_backup_zip(path);
    if (!archive)
        return std::nullopt;
    auto manifest = read_backup_manifest(archive->get());
    if (!manifest || !*manifest)
        return std::nullopt;
    auto const& m = **manifest;
    // Milliseconds since 1970, and 0 for earlier times: 1700 s and 250,000,000 ns give 1,700,250.
    std::int64_t modified = 0;
    if (info.st_mtim.tv_sec >= 0)
        modified = std::int64_t(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    nlohmann::ordered_json summary {
        { "path", text },
        { "fileName", path.filename().string() },
        { "sizeBytes", std::uint64_t(info.st_size) },
        { "modifiedAt", modified },
        { "exportedAt", m.exported_at },
        { "ownerUserId", m.owner_user_id },
        { "categories", m.categories },
        { "fromOtherApp", m.from_other_app },
    };
    if (auto found = m.row_counts.find("conversations"); found != m.row_counts.end())
        summary["conversationCount"] = found->second;
    if (auto found = m.row_counts.find("messages"); found != m.row_counts.end())
        summary["messageCount"] = found->second;
    // A manifest without a positive export time is sorted by the file's modification time; both
    // are compared on one scale.
    sort_key = m.exported_at > 0 ? m.exported_at : modified;
    return summary;
}

}

void ZipCloser::operator()(::zip* archive) const
{
    // Frees the handle without writing anything back to the file, which zip_close could do.
    zip_discard(archive);
}

std::expected<ZipArchive, OpenFailure> open_backup_zip(fs::path const& path)
{
    // Opened here first, so that a missing file and a file that is no zip
    // archive stay apart.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(OpenFailure { true, std::strerror(errno) });
    int code = 0;
    ::zip* archive = zip_fdopen(fd, 0, &code);
    // On success the archive owns the descriptor; on failure it still belongs to this function and
    // has to be closed here.
    if (!archive) {
        ::close(fd);
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(OpenFailure { false, text });
    }
    return ZipArchive(archive);
}

std::string archive_error(::zip* archive)
{
    return zip_error_strerror(zip_get_error(archive));
}

std::expected<std::optional<std::string>, std::string> read_entry_text(::zip* archive, std::uint64_t index, std::size_t limit)
{
    std::unique_ptr<::zip_file_t, int (*)(::zip_file_t*)> file(zip_fopen_index(archive, index, 0), zip_fclose);
    if (!file)
        return std::unexpected(archive_error(archive));
    std::string text;
    char buffer[64 << 10];
    while (true) {
        auto got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0)
            return std::unexpected(zip_entry_error(file.get()));
        if (got == 0)
            return text;
        // Tested before appending, so the text never grows past the limit; an entry of exactly the
        // limit is still accepted.
        if (text.size() + std::size_t(got) > limit)
            return std::nullopt;
        text.append(buffer, std::size_t(got));
    }
}

// Version and owner are strict: without a valid one the manifest is refused as a whole. The other
// fields are lenient and fall back to a default, so a missing export time reads as 0.
ManifestOutcome read_backup_manifest(::zip* archive)
{
    zip_int64_t index = zip_name_locate(archive, "manifest.json", 0);
    if (index < 0)
        return std::nullopt;
    auto read = read_entry_text(archive, std::uint64_t(index), manifest_limit);
    if (!read)
        return std::unexpected(read.error());
    if (!*read)
        return std::nullopt;
    std::string const& text = **read;
    if (api::utf8_lossy(text) != text)
        return std::unexpected(std::string(not_utf8_error));
    // Parsing is told not to throw; broken JSON comes back as a discarded value and ends as an
    // invalid format.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        return std::nullopt;
    auto version = json.find("version");
    // The integer test comes first, so a version written as 2.0 or "2" is refused.
    if (version == json.end() || !version->is_number_integer() || int64_of(*version) != archive_version)
        return std::nullopt;
    auto owner = json.find("ownerUserId");
    if (owner == json.end() || !int64_of(*owner))
        return std::nullopt;

    BackupManifestInfo info;
    info.owner_user_id = *int64_of(*owner);
    if (auto exported = json.find("exportedAt"); exported != json.end())
        info.exported_at = int64_of(*exported).value_or(0);
    auto app = json.find("app");
    // A missing or non-text "app" counts as another app, just like a different name.
    info.from_other_app = app == json.end() || !app->is_string() || app->get_ref<std::string const&>() != product_word;
    // A missing or non-array list means the default categories, whereas an empty array stays
    // empty. Entries that are not strings are dropped.
    if (auto categories = json.find("categories"); categories != json.end() && categories->is_array()) {
        for (auto const& name : *categories) {
            if (name.is_string())
                info.categories.push_back(name);
        }
    } else {
        for (auto name : default_categories())
            info.categories.emplace_back(name);
    }
    if (info.from_other_app)
        info.categories = backup_categories(info.categories);
    if (auto counts = json.find("rowCounts"); counts != json.end() && counts->is_object()) {
        for (auto const& [name, value] : counts->items()) {
            // A negative or fractional count is left out without refusing the manifest: a
            // "messages" of -1 leaves no entry, and the summary then has no message count.
            if (value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0))
                info.row_counts[name] = value.get<std::uint64_t>();
        }
    }
    return info;
}

std::expected<nlohmann::ordered_json, std::string> inspect_backup_file(fs::path const& path)
{
    auto archive = open_backup_zip(path);
    if (!archive) {
        // Only a failure to open the file itself is an error here; a file that opens but is no zip
        // archive gets the ordinary invalid-format answer.
        if (archive.error().file_error)
            return std::unexpected(archive.error().text);
        return invalid_format();
    }
    auto manifest = read_backup_manifest(archive->get());
    if (!manifest)
        return std::unexpected(manifest.error());
    if (!*manifest)
        return invalid_format();
    return nlohmann::ordered_json {
        { "ok", true },
        { "categories", (*manifest)->categories },
        { "exportedAt", (*manifest)->exported_at },
        { "fromOtherApp", (*manifest)->from_other_app },
    };
}

nlohmann::ordered_json list_backup_dir(fs::path const& folder)
{
    std::vector<std::pair<std::int64_t, nlohmann::ordered_json>> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (!error) {
        // Stepping reports failure through the error code instead of throwing; the walk then stops
        // and the backups found so far are kept.
        for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
            if (error)
                break;
            auto path = folder / it->path().filename();
            std::error_code status_error;
            if (!fs::is_regular_file(path, status_error) || !has_zip_extension(path.filename().string()))
                continue;
            std::int64_t key = 0;
            if (auto summary = summarize_backup_file(path, key))
                found.emplace_back(key, std::move(*summary));
        }
    }
    // Descending by key; files with equal keys keep the order in which the folder gave them.
    std::ranges::stable_sort(found, std::ranges::greater {}, &std::pair<std::int64_t, nlohmann::ordered_json>::first);
    auto list = nlohmann::ordered_json::array();
    for (auto& [key, summary] : found)
        list.push_back(std::move(summary));
    return list;
}

}
