/*
 * Writes a source video, changed as the page asked, into a new staged file and returns its path
 * with the holder that removes it. apply_video_edit puts the staged files under holders, then
 * write_output picks one of three MP4 writers from the source's first bytes and the parts of the
 * re-encoding present, and that writer fills the buffered result. Failures leave early through
 * TRY, while a false from write_output becomes video_untrimmable. The result must be flushed, then
 * closed, before it is returned, since the destructor drops bytes still buffered.
 */
#include "src/upload/edit_step.h"

#include "src/media/media_error.h"
#include "src/media/strict_base64.h"
#include "src/media/video_trim.h"
#include "src/media/write_all.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tovix::upload {

namespace {

using namespace tovix::media;

// The result file behind an 8 KiB buffer. Closing reports what the last
// writes and the close itself ran into.
class BufferedFileWriter final : public Mp4Output {
public:
    static Result<BufferedFileWriter> create(std::filesystem::path const& path)
    {
        // O_NOFOLLOW makes a symbolic link at the path an error, so nothing is written to its
        // target.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return fail(os_error(errno));
        return BufferedFileWriter(fd);
    }
    BufferedFileWriter(BufferedFileWriter&& other) noexcept
        : m_fd(std::exchange(other.m_fd, -1))
        , m_buffer(std::move(other.m_buffer))
    {
    }
    BufferedFileWriter& operator=(BufferedFileWriter&&) = delete;
    ~BufferedFileWriter() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }

    Result<> write(ByteView bytes) override
    {
        if (m_buffer.size() + bytes.size() > capacity)
            TRY(flush());
        // The buffer is empty by now for a block of 8192 bytes or more, so writing it straight
        // through keeps the order. With 8000 bytes held, a block of 300 would pass the capacity:
        // the 8000 go out first and the 300 wait.
        if (bytes.size() >= capacity)
            return write_all(bytes);
        m_buffer.insert(m_buffer.end(), bytes.begin(), bytes.end());
        return {};
    }

    Result<> flush()
    {
        TRY(write_all(m_buffer));
        m_buffer.clear();
        return {};
    }

    Result<> close()
    {
        // The descriptor is given up before the close, so the destructor can't close the same
        // number again after a failure.
        int fd = std::exchange(m_fd, -1);
        if (::close(fd) != 0 && errno != EINTR)
            return fail(os_error(errno));
        return {};
    }

private:
    static constexpr std::size_t capacity = 8192;

    explicit BufferedFileWriter(int fd)
        : m_fd(fd)
    {
        m_buffer.reserve(capacity);
    }

    Result<> write_all(ByteView bytes) { return media::write_all(m_fd, bytes); }

    int m_fd;
    Bytes m_buffer;
};

constexpr std::array<std::uint8_t, 4> ebml_magic { 0x1A, 0x45, 0xDF, 0xA3 };

Result<bool> is_matroska(ByteSource& source)
{
    if (source.length() < ebml_magic.size())
        return false;
    std::array<std::uint8_t, 4> head;
    TRY(source.read_at(0, head));
    return head == ebml_magic;
}

// The page's encoding with its records decoded, and the chunk file opened.
struct ChunkInput {
    ChunkVideo video;
    std::optional<ChunkAudio> audio;
    std::unique_ptr<FileSource> file;
};

Result<ChunkInput> open_chunks(std::filesystem::path const& dir, Reencoded const& reencoded)
{
    ChunkInput input;
    input.video = { reencoded.width, reencoded.height, TRY(decode_strict_base64(reencoded.avcc)), reencoded.chunks };
    if (reencoded.audio) {
        auto const& audio = *reencoded.audio;
        input.audio = ChunkAudio { audio.sample_rate, audio.channels, TRY(decode_strict_base64(audio.config)), audio.chunks };
    }
    auto path = TRY(staged_media_path(dir, reencoded.staged_id));
    input.file = TRY(FileSource::open(path));
    return input;
}

Result<bool> write_output(std::filesystem::path const& dir, std::filesystem::path const& source_path,
    VideoEdit const& edit, BufferedFileWriter& out)
{
    auto source = TRY(FileSource::open(source_path));
    bool matroska = TRY(is_matroska(*source));
    if (!edit.reencoded) {
        if (matroska)
            return false;
        return copy_trimmed_mp4(*source, edit.start_ms, edit.max_ms, out);
    }
    auto chunks = TRY(open_chunks(dir, *edit.reencoded));
    // Both cases build the movie from the chunks alone, so the edit's start and length play no
    // part here. Only a picture without sound over a non-Matroska source goes on to be combined
    // with that source.
    if (chunks.audio || matroska)
        return write_mp4_from_chunks(*chunks.file, chunks.video, chunks.audio, out);
    return replace_trimmed_video(*source, *chunks.file, edit.start_ms, edit.max_ms, chunks.video, out);
}

}

Result<EditedCopy> apply_video_edit(StagedMedia::DirResolver const& staged_dir, std::filesystem::path const& source,
    VideoEdit const& edit, std::ostream& log)
{
    // The page's chunk file is ours from here on: it goes when the step ends,
    // whatever became of it, also when the step fails before it is read.
    std::optional<StagedMedia> chunk_holder;
    if (edit.reencoded)
        chunk_holder.emplace(staged_dir, edit.reencoded->staged_id, log);
    auto dir = TRY(staged_dir());
    auto id = TRY(create_staged_file(dir));
    // Held as soon as the file exists, so every later early return removes it. It stands before
    // `out` because locals are destroyed in reverse: the descriptor closes before the file is
    // removed.
    StagedMedia result(staged_dir, id, log);
    auto path = TRY(staged_media_path(dir, id));
    auto out = TRY(BufferedFileWriter::create(path));
    bool written = TRY(write_output(dir, source, edit, out));
    chunk_holder.reset();
    if (!written)
        return fail(Error::failed(video_untrimmable));
    TRY(out.flush());
    TRY(out.close());
    return EditedCopy { std::move(path), std::move(result) };
}

}
