/*
 * Registers the commands that download, read, delete and sweep the page's media files. Folder and
 * file names are checked before any file work, and the blocking calls then run on the runtime's
 * pool. A download opens a part file, streams into it and finishes it under its final name, in
 * that order. These steps share one PartFile through a shared_ptr, so a blocking job can outlive
 * the coroutine that started it. The sweep works on the same folders later and removes old files
 * the page no longer names.
 */
#include "src/media_files/media_file_store.h"

// GCC 12 mistakes Asio's recycling allocator for coroutine frames, once
// inlined, for a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/writer_process.h"
#include "src/api/client_errors.h"
#include "src/media_proxy/media_uri.h"
#include "src/media_proxy/private_files.h"
#include "tovix-api/src/media/media_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <openssl/evp.h>
#include <set>

namespace tovix::media {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Pieces are gathered to this size before one blocking write.
constexpr size_t s_write_batch = 1048576;

AppError file_error(std::error_code error) { return AppError::http("media file: " + error.message()); }
AppError file_error(Error const& error) { return AppError::http("media file: " + error.message()); }

// The folder name is checked before it is joined to the data directory, so a rejected name never
// becomes a path.
Result<fs::path, AppError> media_dir_path(MediaContext const& context, std::string const& dir)
{
    if (!is_valid_media_dir(dir))
        return fail(AppError::http("not a media folder: " + dir));
    auto data = context.data_dir();
    if (!data)
        return fail(AppError::http("no app data directory: " + data.error().message()));
    return *data / dir;
}

// A missing data directory and a rejected folder or name give the same error text here, whereas
// media_dir_path reports its two cases apart.
Result<fs::path, AppError> media_file(MediaContext const& context, std::string const& dir, std::string const& name)
{
    auto refused = AppError::http("not a media file: " + dir + "/" + name);
    auto data = context.data_dir();
    if (!data)
        return fail(refused);
    auto path = media_file_path(*data, dir, name);
    if (!path)
        return fail(refused);
    return *path;
}

// Keeps what stands before the first ';', trimmed and in ASCII lowercase: "Image/PNG; x=y" gives
// "image/png", while " ; x" trims to nothing and gives nullopt.
std::optional<std::string> mime_type_of(std::optional<std::string> const& content_type)
{
    if (!content_type)
        return std::nullopt;
    std::string_view text = *content_type;
    // Without a ';' find returns npos, and substr then keeps the whole text.
    text = text.substr(0, text.find(';'));
    auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!text.empty() && is_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_space(text.back()))
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    std::string lower(text);
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return lower;
}

// Two lowercase digits for each byte, high half first: 0xba gives "ba".
std::string hex(unsigned char const* bytes, size_t size)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0xf];
    }
    return text;
}

// The ".part" file of one download: closed and removed unless it was renamed.
struct PartFile {
    fs::path path;
    // -1 means not open or already taken over, so a descriptor is not closed twice.
    int fd { -1 };
    // Set by the rename and by discard() itself; either way a later discard() does nothing.
    bool kept { false };
    // Blocking jobs may hold the last reference for a while after they
    // ran: a failed download discards its file itself, this is the backstop.
    ~PartFile() { discard(); }
    void discard()
    {
        if (fd >= 0)
            ::close(std::exchange(fd, -1));
        if (!kept)
            ::unlink(path.c_str());
        kept = true;
    }
};

// What a finished download reports: the byte count of the body and its SHA-256 in lowercase hex.
struct Streamed {
    uint64_t size { 0 };
    std::string content_hash;
};

// Hashes piece by piece, so the body need not be held whole. finish() finalizes the context, so it
// is called once, after the last update.
struct Digest {
    EVP_MD_CTX* context { EVP_MD_CTX_new() };
    Digest() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    ~Digest() { EVP_MD_CTX_free(context); }
    void update(std::string_view bytes) { EVP_DigestUpdate(context, bytes.data(), bytes.size()); }
    std::string finish()
    {
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(context, out, &length);
        return hex(out, length);
    }
};

bool is_media_key(std::string_view name) { return is_valid_media_key(name); }

// Writes the body to the part file while hashing it, then renames the file
// to its final name.
Task<Result<Streamed, AppError>> stream_to_part(MediaContext const& context, api::MediaLiveResponse live, api::ApiClient const& client, std::shared_ptr<PartFile> part, fs::path final_path, uint64_t limit)
{
    Digest digest;
    uint64_t size = 0;
    std::string batch;
    // The captures live in this lambda object, not in the coroutine frame a call creates, so flush
    // must stay alive until each task it returns is done. The bytes are a parameter, which the
    // frame owns.
    auto flush = [&context, part](std::string bytes) -> Task<Result<void, AppError>> {
        // The job owns the bytes and a reference to the part, so both last as long as the write
        // even if the coroutine is dropped first.
        auto write = [part, bytes = std::move(bytes)] { return write_all(part->fd, bytes); };
        auto job = context.runtime.spawn_blocking(std::move(write));
        auto wrote = co_await std::move(job);
        if (!wrote)
            co_return fail(file_error(wrote.error()));
        if (*wrote)
            co_return fail(file_error(*wrote));
        co_return Result<void, AppError> {};
    };
    for (;;) {
        auto next = live.body->next_chunk();
        auto chunk = co_await std::move(next);
        if (!chunk)
            co_return fail(session::to_app_error(api::api_error_from_transport(chunk.error()), client));
        // A good result holding no piece marks the end of the body; a transport failure arrives as
        // an error above.
        if (!*chunk)
            break;
        live.mark.liveness->update(live.mark);
        size += (*chunk)->size();
        // Checked before the piece is hashed or batched, so no more than limit bytes reach the
        // file. A body of exactly limit bytes passes.
        if (size > limit)
            co_return fail(AppError::http("media download is too large"));
        digest.update(**chunk);
        batch += **chunk;
        // Pieces are not split, so a batch can exceed the threshold by part of its last piece. The
        // exchange hands the bytes over and leaves an empty string for the next round.
        if (batch.size() >= s_write_batch) {
            auto writing = flush(std::exchange(batch, {}));
            auto wrote = co_await std::move(writing);
            if (!wrote)
                co_return fail(wrote.error());
        }
    }
    // The rest that never reached the threshold; a body smaller than one batch is written only
    // here.
    if (!batch.empty()) {
        auto writing = flush(std::exchange(batch, {}));
        auto wrote = co_await std::move(writing);
        if (!wrote)
            co_return fail(wrote.error());
    }
    // Tested before the finishing job, so an empty body never gets the final name.
    if (size == 0)
        co_return fail(AppError::http("media download was empty"));
    auto finish = [part, final_path]() -> std::error_code {
        // Taking the descriptor out of the part leaves discard() nothing to close, whichever
        // return is taken below.
        int fd = std::exchange(part->fd, -1);
        // The page keeps the answered hash: the bytes reach the disk before
        // the name does.
        if (::fsync(fd) != 0) {
            // errno is saved before close() can overwrite it.
            std::error_code error(errno, std::generic_category());
            ::close(fd);
            return error;
        }
        // If the close or the rename fails, kept is still false, so the caller's discard() removes
        // the part.
        if (::close(fd) != 0)
            return { errno, std::generic_category() };
        if (::rename(part->path.c_str(), final_path.c_str()) != 0)
            return { errno, std::generic_category() };
        // The file now lives under its final name, so discard() must no longer unlink the old one.
        part->kept = true;
        // The page keeps the file's hash as its name: the name must last too.
        flush_directory(final_path.parent_path());
        return {};
    };
    auto finishing = context.runtime.spawn_blocking(std::move(finish));
    auto finished = co_await std::move(finishing);
    if (!finished)
        co_return fail(file_error(finished.error()));
    if (*finished)
        co_return fail(file_error(*finished));
    // The hash comes from the bytes as they were received; the file is not read back.
    co_return Streamed { size, digest.finish() };
}

// A failure of the job itself becomes a media file error, while an error returned by the work
// passes through unchanged.
Task<Result<CommandJson, AppError>> run_blocking_json(MediaContext const& context, std::function<Result<CommandJson, AppError>()> work)
{
    auto job = context.runtime.spawn_blocking(std::move(work));
    auto done = co_await std::move(job);
    if (!done)
        co_return fail(file_error(done.error()));
    co_return std::move(*done);
}

}

std::expected<MediaSweepResult, std::error_code> sweep_media_dir(fs::path const& folder, std::vector<std::string> const& keep, std::chrono::seconds grace)
{
    // Starts as the names to keep and loses each one met in the folder. What is left after the
    // walk is the missing list, sorted and without duplicates.
    std::set<std::string> pending(keep.begin(), keep.end());
    std::error_code error;
    fs::directory_iterator it(folder, error);
    // With no folder there is nothing to compare, so keep is answered as given, with its order and
    // duplicates.
    if (error == std::errc::no_such_file_or_directory)
        return MediaSweepResult { 0, keep };
    if (error)
        return std::unexpected(error);
    MediaSweepResult result;
    struct timespec now {};
    // Read once, so that all files are measured against the same instant.
    clock_gettime(CLOCK_REALTIME, &now);
    for (fs::directory_iterator end; it != end; it.increment(error)) {
        if (error)
            break;
        std::string const name = it->path().filename().string();
        // A kept name is skipped whatever its age or file type, and the erase also notes that it
        // was found.
        if (pending.erase(name))
            continue;
        std::chrono::seconds limit;
        // A download that was killed never finishes: its part goes at once.
        if (is_abandoned_temporary(name, ".part")) {
            if (::unlink(it->path().c_str()) == 0)
                ++result.removed;
            continue;
        }
        // With a grace of 300 s a part file gets 3600 s and a media key 300 s. Other names are
        // left alone, whatever their age.
        if (name.size() >= 5 && name.ends_with(".part"))
            limit = std::max(grace, std::chrono::seconds(3600));
        else if (is_media_key(name))
            limit = grace;
        else
            continue;
        // lstat judges a symbolic link by its own time, matching unlink, which removes the link
        // and not its target. An entry that can't be examined is skipped.
        struct stat info {};
        if (::lstat(it->path().c_str(), &info) != 0)
            continue;
        // A file dated after the start of the walk stays, which also means the age computed below
        // is never negative.
        if (info.st_mtim.tv_sec > now.tv_sec || (info.st_mtim.tv_sec == now.tv_sec && info.st_mtim.tv_nsec > now.tv_nsec))
            continue;
        int64_t seconds = now.tv_sec - info.st_mtim.tv_sec;
        long nanos = now.tv_nsec - info.st_mtim.tv_nsec;
        // Borrows a second: 10 s 100 ns minus 8 s 300 ns is first 2 s and -200 ns, then 1 s and
        // 999999800 ns.
        if (nanos < 0) {
            --seconds;
            nanos += 1000000000L;
        }
        // An age of exactly the limit already qualifies.
        bool const old_enough = seconds > limit.count() || (seconds == limit.count() && nanos >= 0);
        // unlink refuses a directory, so a folder named like a media key stays and is not counted.
        if (old_enough && ::unlink(it->path().c_str()) == 0)
            ++result.removed;
    }
    // A walk that broke off answers the error instead of a count, but the files removed until then
    // stay removed.
    if (error)
        return std::unexpected(error);
    result.missing.assign(pending.begin(), pending.end());
    return result;
}

// The part is opened only after a 2xx answer, so a refused request creates neither folder nor
// file. The arguments are taken by value because the coroutine needs them after it suspends.
Task<Result<CommandJson, AppError>> media_file_download(MediaContext context, std::string dir, std::string name, std::string url, uint64_t limit)
{
    auto path = media_file(context, dir, name);
    if (!path)
        co_return fail(path.error());
    auto client = context.client();
    if (!client)
        co_return fail(AppError::plain(AppError::Kind::NotInitialized));
    auto media = client->media();
    if (!media)
        co_return fail(session::to_app_error(media.error(), *client));
    auto requesting = (*media)->media_request(std::move(url), std::nullopt, api::MediaHeaderProfile::Bare);
    auto live = co_await std::move(requesting);
    if (!live)
        co_return fail(session::to_app_error(live.error(), *client));
    if (live->head.status < 200 || live->head.status > 299)
        co_return fail(AppError::http("media download answered " + std::to_string(live->head.status)));
    // Read now, because live is moved into stream_to_part below.
    auto mime_type = mime_type_of(api::header_text(live->head.headers, "content-type"));

    auto part = std::make_shared<PartFile>();
    part->path = unique_temporary_path(*path, ".part");
    // The folders come first, since the first download may find none to create its part in.
    auto open = [folder = path->parent_path(), part]() -> std::error_code {
        if (auto error = create_private_dirs(folder))
            return error;
        part->fd = create_private_file(part->path);
        // errno belongs to the thread, so it has to be turned into an error code here, on the pool
        // thread that made the call.
        return part->fd < 0 ? std::error_code(errno, std::generic_category()) : std::error_code();
    };
    auto opening = context.runtime.spawn_blocking(std::move(open));
    auto opened = co_await std::move(opening);
    if (!opened)
        co_return fail(file_error(opened.error()));
    if (*opened)
        co_return fail(file_error(*opened));

    auto streaming = stream_to_part(context, std::move(*live), *client, part, *path, limit);
    auto streamed = co_await std::move(streaming);
    if (!streamed) {
        // Awaited, so that the part is normally gone before the caller hears of the failure.
        auto discard = [part] { part->discard(); };
        auto discarding = context.runtime.spawn_blocking(std::move(discard));
        (void)co_await std::move(discarding);
        co_return fail(streamed.error());
    }
    CommandJson answer;
    // The field is always present, and null when the answer named no usable type.
    answer["mimeType"] = mime_type ? CommandJson(*mime_type) : CommandJson(nullptr);
    answer["sizeBytes"] = streamed->size;
    answer["contentHash"] = streamed->content_hash;
    co_return answer;
}

// The handlers run after this function has returned, so each holds its own copy of the context.
void add_media_file_commands(CommandRegistry& registry, MediaContext context)
{
    // Turns a JSON outcome into a reply. media_file_read does without it, because it answers
    // bytes.
    auto reply = [](Result<CommandJson, AppError> outcome) -> CommandReply {
        if (!outcome)
            return fail(error_value(outcome.error()));
        return CommandAnswer { std::move(*outcome) };
    };

    registry.add_async("media_file_delete", [context, reply](CommandCall call) -> Task<CommandReply> {
        auto dir = call.args.required<std::string>("dir");
        auto names = call.args.required<std::vector<std::string>>("names");
        if (!dir || !names)
            co_return fail(CommandJson(!dir ? dir.error() : names.error()));
        auto folder = media_dir_path(context, *dir);
        if (!folder)
            co_return reply(fail(folder.error()));
        auto work = [folder = *folder, names = std::move(*names)]() -> Result<CommandJson, AppError> {
            // Names that are not media keys are skipped without an error, and unlink results are
            // ignored, so deleting an absent file still answers null.
            for (auto const& name : names)
                if (is_media_key(name))
                    ::unlink((folder / name).c_str());
            return CommandJson(nullptr);
        };
        auto running = run_blocking_json(context, std::move(work));
        co_return reply(co_await std::move(running));
    });

    registry.add_async("media_file_sweep", [context, reply](CommandCall call) -> Task<CommandReply> {
        auto dir = call.args.required<std::string>("dir");
        auto keep = call.args.required<std::vector<std::string>>("keep");
        if (!dir || !keep)
            co_return fail(CommandJson(!dir ? dir.error() : keep.error()));
        auto folder = media_dir_path(context, *dir);
        if (!folder)
            co_return reply(fail(folder.error()));
        auto work = [folder = *folder, keep = std::move(*keep)]() -> Result<CommandJson, AppError> {
            // A file saved within the last five minutes survives even if keep does not name it
            // yet.
            auto swept = sweep_media_dir(folder, keep, 300s);
            if (!swept)
                return fail(file_error(swept.error()));
            CommandJson answer;
            answer["removed"] = swept->removed;
            answer["missing"] = swept->missing;
            return answer;
        };
        auto running = run_blocking_json(context, std::move(work));
        co_return reply(co_await std::move(running));
    });

    registry.add_async("media_file_read", [context](CommandCall call) -> Task<CommandReply> {
        auto dir = call.args.required<std::string>("dir");
        auto name = call.args.required<std::string>("name");
        if (!dir || !name)
            co_return fail(CommandJson(!dir ? dir.error() : name.error()));
        auto path = media_file(context, *dir, *name);
        if (!path)
            co_return fail(error_value(path.error()));
        auto read = [path = *path]() -> Result<CommandBytes, AppError> {
            std::ifstream in(path, std::ios::binary);
            // The standard does not require a failed stream open to set errno, so ENOENT stands in
            // when it is 0.
            if (!in)
                return fail(file_error(std::error_code(errno ? errno : ENOENT, std::generic_category())));
            CommandBytes bytes((std::istreambuf_iterator<char>(in)), {});
            if (in.bad())
                return fail(file_error(std::make_error_code(std::errc::io_error)));
            return bytes;
        };
        auto job = context.runtime.spawn_blocking(std::move(read));
        auto done = co_await std::move(job);
        // Only a failure of the job needs file_error here; the read has already put its own error
        // in that form.
        if (!done)
            co_return fail(error_value(file_error(done.error())));
        if (!*done)
            co_return fail(error_value(done->error()));
        co_return CommandAnswer { std::move(**done) };
    });

    registry.add_async("media_file_download", [context, reply](CommandCall call) -> Task<CommandReply> {
        auto dir = call.args.required<std::string>("dir");
        auto name = call.args.required<std::string>("name");
        auto url = call.args.required<std::string>("url");
        // With several bad arguments, the first in the order dir, name, url is reported.
        if (!dir || !name || !url)
            co_return fail(CommandJson(!dir ? dir.error() : !name ? name.error() : url.error()));
        // No limit is passed, so media_download_limit applies: 1073741824 bytes, or 1 GiB.
        auto downloading = media_file_download(context, std::move(*dir), std::move(*name), std::move(*url));
        co_return reply(co_await std::move(downloading));
    });
}

}
