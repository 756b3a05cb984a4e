/*
 * Answers asset requests from the live version directory when there is one, and otherwise from the
 * embedded table. serve turns a request path into candidate keys and passes them to find, which
 * tries read_from_version_dir before the embedded lookup. Disk lookups check the key as text first
 * and then the resolved location, since a harmless-looking name may still be a link. The Answer
 * carries the key that really matched, which serve needs to pick the page's script and style
 * hashes.
 */
#include "updater/hotswap_assets.h"

#include "updater/hotswap_log.h"

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tovix::updater {

namespace {

// The whole file, or none if it cannot be opened or read or is not a regular file. An empty file
// gives empty bytes, not none.
std::optional<Bytes> read_regular_file(fs::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    Bytes content;
    struct stat status {};
    // Asked of the open descriptor rather than the path, so the check and the reads concern the
    // same file.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    // Only a hint: the loop reads until the end, so a file that changes size in between is still
    // read through.
    content.reserve(static_cast<std::size_t>(status.st_size));
    std::uint8_t buffer[65536];
    while (true) {
        auto count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0)
            break;
        content.insert(content.end(), buffer, buffer + count);
    }
    ::close(fd);
    return content;
}

// The real location of a path, links resolved, or none.
std::optional<fs::path> real_path(fs::path const& path)
{
    // realpath fails when any part is missing, so a dangling link has no real location.
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved))
        return std::nullopt;
    return fs::path(resolved);
}

// Compares whole components, so "/s/seq-30/a" is not within "/s/seq-3" although the text starts
// the same. The directory itself does not count as within. Both paths must be resolved first,
// because ".." would be compared as an ordinary name.
bool lies_within(fs::path const& path, fs::path const& directory)
{
    auto [directory_end, path_end] = std::mismatch(directory.begin(), directory.end(), path.begin(), path.end());
    return directory_end == directory.end() && path_end != path.end();
}

}

// The key without its leading slashes, or none when it is unusable. "//docs/a.js" gives
// "docs/a.js", while "/" and "a/../b" give none. The result is never empty or absolute, so joining
// it to a directory extends that path.
std::optional<std::string> validate_asset_key(std::string_view key)
{
    // A NUL would cut the path short at the system call.
    if (key.find('\0') != std::string_view::npos)
        return std::nullopt;
    auto start = key.find_first_not_of('/');
    if (start == std::string_view::npos)
        return std::nullopt;
    auto relative = key.substr(start);
    bool first = true;
    std::size_t position = 0;
    while (position <= relative.size()) {
        auto slash = relative.find('/', position);
        auto segment = relative.substr(position, slash == std::string_view::npos ? std::string_view::npos : slash - position);
        if (!segment.empty()) {
            if (segment == "..")
                return std::nullopt;
            // Only a leading "." is refused; "a/./b" passes and is returned as written, since the
            // text is not normalized.
            if (segment == "." && first)
                return std::nullopt;
            first = false;
        }
        if (slash == std::string_view::npos)
            break;
        position = slash + 1;
    }
    return std::string(relative);
}

// The live directory is used without a null check, so the pointer must be set.
HotswapAssets::HotswapAssets(EmbeddedAssetTable embedded, std::shared_ptr<LiveDir> live_dir)
    : m_embedded(std::move(embedded))
    , m_live_dir(std::move(live_dir))
{
}

void HotswapAssets::log_installation() const
{
    m_live_dir->read([](std::optional<fs::path> const& directory) {
        if (directory)
            log(LogLevel::Info, "[hotswap] Serving assets from: {}", directory->string());
        else
            log(LogLevel::Info, "[hotswap] No cached assets found, using embedded assets");
    });
}

// Tries the key as it stands, then as a page, then as a folder's index: "docs" can match "docs",
// "docs.html" or "docs/index.html". None means that the caller should look in the embedded table.
std::optional<HotswapAssets::Answer> HotswapAssets::read_from_version_dir(fs::path const& directory, std::string_view key) const
{
    log(LogLevel::Debug, "[hotswap] Asset request: key={}, dir={}", key, directory.string());
    auto relative = validate_asset_key(key);
    if (!relative) {
        log(LogLevel::Debug, "[hotswap] Key validation failed for: {}", key);
        return std::nullopt;
    }
    log(LogLevel::Debug, "[hotswap] Validated key -> relative={}", *relative);
    // If the directory itself cannot be resolved, the check in the loop turns down every
    // candidate.
    auto real_directory = real_path(directory);
    static constexpr std::array<std::pair<std::string_view, char const*>, 3> s_candidates { {
        { "", "[hotswap] Serving from OTA: {}" },
        { ".html", "[hotswap] Serving from OTA (html fallback): {}" },
        { "/index.html", "[hotswap] Serving from OTA (index fallback): {}" },
    } };
    for (auto const& [suffix, message] : s_candidates) {
        auto candidate = directory / (*relative + std::string(suffix));
        std::error_code error;
        // The overload with an error code keeps a missing file from throwing; it just counts as
        // not regular.
        if (!fs::is_regular_file(fs::status(candidate, error)))
            continue;
        // A link inside the directory must not lead the lookup outside it.
        auto real_candidate = real_path(candidate);
        if (!real_directory || !real_candidate || !lies_within(*real_candidate, *real_directory))
            continue;
        // Reads the resolved path, the one that passed the check, rather than following the links
        // of the candidate again.
        auto bytes = read_regular_file(*real_candidate);
        if (!bytes)
            continue;
        log_line(LogLevel::Debug, fmt::format(fmt::runtime(message), candidate.string()));
        // Type and key both include the suffix: "/about" found as "about.html" is typed as HTML
        // and answers with the key "/about.html".
        return Answer { std::move(*bytes), std::string(config::mime_type_for(candidate.filename().string())), "/" + *relative + std::string(suffix) };
    }
    log(LogLevel::Debug, "[hotswap] OTA miss, falling back to embedded: {}", *relative);
    return std::nullopt;
}

std::optional<HotswapAssets::Answer> HotswapAssets::find(std::string_view key) const
{
    std::optional<Answer> from_disk;
    // The disk lookup runs wholly inside the callback, so the directory reference is not used
    // after read returns.
    m_live_dir->read([&](std::optional<fs::path> const& directory) {
        if (directory)
            from_disk = read_from_version_dir(*directory, key);
    });
    if (from_disk)
        return from_disk;
    if (!m_embedded.lookup)
        return std::nullopt;
    auto embedded = m_embedded.lookup(key);
    if (!embedded)
        return std::nullopt;
    // The table may leave the type empty, as embedded_asset_source does; it is then derived from
    // the key.
    auto mime_type = embedded->mime_type.empty() ? std::string(config::mime_type_for(key)) : std::move(embedded->mime_type);
    return Answer { std::move(embedded->bytes), std::move(mime_type), std::string(key) };
}

std::optional<Bytes> HotswapAssets::get(std::string_view key) const
{
    auto answer = find(key);
    if (!answer)
        return std::nullopt;
    return std::move(answer->bytes);
}

// Lists the embedded assets only; files in the live directory do not appear.
std::vector<AssetEntry> HotswapAssets::list() const
{
    return m_embedded.list ? m_embedded.list() : std::vector<AssetEntry> {};
}

std::vector<config::CspHashEntry> HotswapAssets::csp_hashes(std::string_view page_key) const
{
    return m_embedded.csp_hashes ? m_embedded.csp_hashes(page_key) : std::vector<config::CspHashEntry> {};
}

AssetResponse HotswapAssets::serve(std::string_view request_path) const
{
    auto candidates = config::asset_candidates(request_path);
    std::optional<Answer> answer;
    // Each key is tried on disk and in the embedded table before the next one, so an embedded
    // asset with the exact name wins over the live directory's fallback page.
    for (std::size_t i = 0; i < candidates.keys.size() && !answer; ++i) {
        if (i == config::AssetCandidates::s_page_fallback)
            log(LogLevel::Debug, "Asset `{}` not found; fallback to index.html", candidates.path);
        answer = find(candidates.keys[i]);
    }
    if (!answer)
        return AssetResponse { 404, { { "Content-Type", "text/plain" } }, {} };

    AssetResponse response;
    response.status = 200;
    response.headers.emplace_back("Content-Type", answer->mime_type);
    // Only pages get a policy header, and only when the policy has directives; other types go out
    // unchanged.
    if (answer->mime_type == "text/html" && !m_embedded.policy.directives.empty()) {
        std::string page(answer->bytes.begin(), answer->bytes.end());
        // page_policy gets the page as a modifiable string, so the bytes are taken back from it
        // below and the body sent is the one the header was made for.
        response.headers.emplace_back("Content-Security-Policy", config::page_policy(m_embedded.policy, csp_hashes(answer->key), page));
        answer->bytes.assign(page.begin(), page.end());
    }
    response.body = std::move(answer->bytes);
    return response;
}

// The lambdas hold `assets` by reference, so it must outlive the returned table and any
// HotswapAssets built from it. The policy is moved in and has no such tie.
EmbeddedAssetTable embedded_asset_source(config::AssetTable const& assets, config::ContentSecurityPolicy policy)
{
    EmbeddedAssetTable table;
    table.lookup = [&assets](std::string_view key) -> std::optional<EmbeddedAsset> {
        auto bytes = assets.get(key);
        if (!bytes)
            return std::nullopt;
        return EmbeddedAsset { std::move(*bytes), {} };
    };
    table.list = [&assets] {
        std::vector<AssetEntry> entries;
        for (auto const& entry : assets.entries()) {
            // An entry whose bytes cannot be fetched is left out of the list instead of appearing
            // empty.
            if (auto bytes = assets.get(entry.key))
                entries.push_back({ std::string(entry.key), std::move(*bytes) });
        }
        return entries;
    };
    table.csp_hashes = [&assets](std::string_view page_key) { return assets.csp_hashes(page_key); };
    table.policy = std::move(policy);
    return table;
}

}
