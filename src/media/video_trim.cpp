/*
 * Builds the list of track windows for an output MP4 and hands it to write_trimmed_mp4. Two
 * functions start from a staged movie's selected window, taking the picture either from the source
 * or from re-encoded chunks; the third builds its movie from chunks alone. Each window names its
 * bytes by an index into the sources array, so the two must agree. Unusable inputs found here give
 * false before the writer is called, and read errors pass up through TRY.
 */
#include "src/media/video_trim.h"

#include "src/media/chunk_tracks.h"

namespace tovix::media {

namespace {

// video points into movie, and window refers to that track's samples, so neither may outlive the
// movie.
struct SourceWindow {
    Mp4Movie movie;
    Mp4Track const* video;
    SampleWindow window;
};

// The source's movie, its first video track and that track's window.
Maybe<SourceWindow> source_window(ByteSource& source, std::uint64_t start_ms, std::uint64_t max_ms)
{
    auto movie = TRY(read_movie(source, source.length()));
    if (!movie)
        return std::nullopt;
    // The movie is moved in before the pointer is taken, so video refers to the stored tracks.
    SourceWindow found { std::move(*movie), nullptr, {} };
    for (auto const& track : found.movie.tracks) {
        if (track.handler == "vide"_box) {
            found.video = &track;
            break;
        }
    }
    if (!found.video)
        return std::nullopt;
    auto window = select_video_window(*found.video, start_ms, max_ms);
    if (!window)
        return std::nullopt;
    found.window = *window;
    return found;
}

}

Result<bool> copy_trimmed_mp4(ByteSource& source, std::uint64_t start_ms, std::uint64_t max_ms, Mp4Output& out)
{
    auto found = TRY(source_window(source, start_ms, max_ms));
    if (!found)
        return false;
    std::vector<TrackWindow> entries { { found->video, found->window.samples, 0, found->window.lead } };
    for (auto& audio : select_audio_windows(found->movie, *found->video, found->window, 0))
        entries.push_back(audio);
    ByteSource* sources[] = { &source };
    return write_trimmed_mp4(sources, found->movie, entries, false, out);
}

Result<bool> replace_trimmed_video(ByteSource& source, ByteSource& chunk_file, std::uint64_t start_ms,
    std::uint64_t max_ms, ChunkVideo const& video, Mp4Output& out)
{
    auto found = TRY(source_window(source, start_ms, max_ms));
    if (!found)
        return false;
    auto track = write_video_sample_entry(video.width, video.height, video.avcc, video.chunks);
    if (!track)
        return false;
    // Index 1 is chunk_file, and a lead of 0 skips nothing of the new picture. The sound is still
    // chosen by the original video's window.
    std::vector<TrackWindow> entries { { &*track, track->samples, 1, 0 } };
    for (auto& audio : select_audio_windows(found->movie, *found->video, found->window, 0))
        entries.push_back(audio);
    ByteSource* sources[] = { &source, &chunk_file };
    return write_trimmed_mp4(sources, found->movie, entries, true, out);
}

Result<bool> write_mp4_from_chunks(ByteSource& chunk_file, ChunkVideo const& video, std::optional<ChunkAudio> const& audio,
    Mp4Output& out)
{
    auto video_track = write_video_sample_entry(video.width, video.height, video.avcc, video.chunks);
    if (!video_track)
        return false;
    std::optional<Mp4Track> sound_track;
    if (audio) {
        // Sound frames follow the picture frames in the file: video chunks of 500 and 300 bytes
        // put the first sound frame at 800.
        std::uint64_t base = 0;
        for (auto const& chunk : video.chunks)
            base += chunk.size;
        sound_track = write_sound_sample_entry(audio->sample_rate, audio->channels, audio->config, audio->chunks, base);
        if (!sound_track)
            return false;
    }
    Mp4Movie movie;
    movie.ftyp = default_ftyp();
    movie.mvhd = new_mvhd_payload(1000);
    movie.timescale = 1000;
    std::vector<TrackWindow> entries { { &*video_track, video_track->samples, 0, 0 } };
    if (sound_track)
        entries.push_back({ &*sound_track, sound_track->samples, 0, 0 });
    ByteSource* sources[] = { &chunk_file };
    return write_trimmed_mp4(sources, movie, entries, true, out);
}

}
