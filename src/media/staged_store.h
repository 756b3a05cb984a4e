#pragma once

// The staged-media store: a flat private folder of files named by random
// UUIDs, which the page fills piece by piece before an upload or an edit.
// The files are the user's unstripped photos and videos, so the folder is
// 0700, the files 0600, and no operation follows a link in the folder.

#include "src/media/big_endian.h"

#include "runtime/result.h"

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::media {

// The canonical form (lower-case 8-4-4-4-12) of an id in any accepted form:
// 32 digits, hyphenated, braced, or "urn:uuid:" and hyphenated.
std::optional<std::string> canonical_staged_id(std::string_view id);

// Touches no file; refuses anything but a UUID with "That file was never
// staged by this app", so an id can never name a path outside the folder.
[[nodiscard]] Result<std::filesystem::path> staged_media_path(std::filesystem::path const& dir, std::string_view id);
// Creates the folder if needed and a new empty file; answers its canonical id.
[[nodiscard]] Result<std::string> create_staged_file(std::filesystem::path const& dir);
[[nodiscard]] Result<> append_staged_file(std::filesystem::path const& dir, std::string_view id, ByteView);
// Writing past the end extends the file with zeros before the bytes.
[[nodiscard]] Result<> write_staged_file_at(std::filesystem::path const& dir, std::string_view id,
    std::uint64_t offset, ByteView);
// Cuts or zero-extends the file.
[[nodiscard]] Result<> set_staged_file_len(std::filesystem::path const& dir, std::string_view id, std::uint64_t length);
// A file that is already gone is success.
[[nodiscard]] Result<> remove_staged_file(std::filesystem::path const& dir, std::string_view id);

// The duty to remove one staged file. The folder is resolved when the file is
// removed, as the id was given (it may turn out to be no UUID). Removal is
// synchronous, on the releasing thread, and never fails: problems are logged.
class StagedMedia {
public:
    using DirResolver = std::function<Result<std::filesystem::path>()>;

    StagedMedia(DirResolver dir, std::string id, std::ostream& log);
    StagedMedia(StagedMedia&&) noexcept;
    StagedMedia& operator=(StagedMedia&&) noexcept;
    StagedMedia(StagedMedia const&) = delete;
    StagedMedia& operator=(StagedMedia const&) = delete;
    ~StagedMedia();

    std::string const& id() const { return m_id; }
    void release();

private:
    DirResolver m_dir;
    std::string m_id;
    std::ostream* m_log;
    bool m_owned { true };
};

}
