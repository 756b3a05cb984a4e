/*
 * Registers the media commands and turns their outcomes into replies for the page. For most of
 * them, add builds a handler that first runs a prepare step on the arguments, giving either an
 * error or a Work closure, and run_blocking then runs that closure as a blocking job. File access
 * and parsing happen in the closures, which own their data because they may run after the call is
 * gone. Uploads to sanitize take another path: their handler reads the body itself and awaits
 * photo::sanitize_media.
 */
#include "src/media/media_commands.h"

#include "src/media/decode_window.h"
#include "src/media/needed_ranges.h"
#include "src/media/photo/sanitize.h"
#include "src/media/probe.h"
#include "src/media/staged_store.h"
#include "src/media/strict_base64.h"

namespace tovix::media {

namespace {

using Work = std::function<Result<CommandAnswer, AppError>()>;
using Prepared = Result<Work, CommandJson>;

// Every failure of media work reaches the page as kind Media with its text.
AppError media_error(Error const& error)
{
    return AppError::media(error.message());
}

// Runs in the prepare step, so a chunk that is not strict base64 is refused before any blocking
// work is started.
Result<std::vector<std::uint8_t>, CommandJson> decoded_chunk(std::string const& text)
{
    auto bytes = decode_strict_base64(text);
    if (!bytes)
        return fail(error_value(media_error(bytes.error())));
    return std::move(*bytes);
}

Task<CommandReply> run_blocking(RuntimeHandle runtime, Work work)
{
    // The task is made before the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto blocking = runtime.spawn_blocking(std::move(work));
    // The result has two layers: the outer one fails when the job itself did not complete, the
    // inner one when the work ran and reported an error. They are tested in that order, since the
    // inner one exists only if the outer succeeded.
    auto done = co_await std::move(blocking);
    if (!done)
        co_return fail(error_value(AppError::media(done.error().message())));
    if (!*done)
        co_return fail(error_value(done->error()));
    co_return std::move(**done);
}

// Wraps an immediate refusal in a task, so that a handler returns the same type on both of its
// paths. The error is taken by value and so lives in the coroutine's frame.
Task<CommandReply> refused(CommandJson error)
{
    co_return fail(std::move(error));
}

// A store operation in the staged folder, answering null.
Work in_staged_dir(MediaCommandContext const& context, std::function<Result<>(std::filesystem::path const&)> operation)
{
    // The closure copies staged_dir because context is only a reference and may be gone when the
    // work runs. The folder is asked for at each run, so a failure to get it belongs to that one
    // command.
    return [staged_dir = context.staged_dir, operation = std::move(operation)]() -> Result<CommandJson, AppError> {
        auto dir = staged_dir();
        if (!dir)
            return fail(media_error(dir.error()));
        if (auto done = operation(*dir); !done)
            return fail(media_error(done.error()));
        return CommandJson(nullptr);
    };
}

// Keeps three outcomes apart: an error becomes a media error, an absent value becomes null, and a
// value goes through to_answer.
template<typename T>
Result<CommandJson, AppError> json_or_null(Maybe<T> outcome, auto&& to_answer)
{
    if (!outcome)
        return fail(media_error(outcome.error()));
    if (!*outcome)
        return CommandJson(nullptr);
    // Going through text lets to_answer return any JSON type that has dump().
    return CommandJson::parse(to_answer(**outcome).dump());
}

// The request body: raw bytes, or a JSON array of integers 0 to 255 (which
// the bridge has already parsed, at about 16 bytes per byte: the page sends
// raw bytes). Anything else, a base64 string included, is no media.
Result<std::vector<std::uint8_t>, CommandJson> body_bytes(CommandArgs const& args)
{
    if (args.is_raw_body())
        return args.raw_body();
    auto not_media = [] { return fail(error_value(AppError::media("not_media"))); };
    auto const& body = args.json_body();
    if (!body.is_array())
        return not_media();
    std::vector<std::uint8_t> bytes;
    bytes.reserve(body.size());
    for (auto const& item : body) {
        // The integer test comes first, so get sees only integers. One bad item such as -1, 256 or
        // 1.5 refuses the whole body.
        if (!item.is_number_integer() || item.get<std::int64_t>() < 0 || item.get<std::int64_t>() > 255)
            return not_media();
        bytes.push_back(std::uint8_t(item.get<std::int64_t>()));
    }
    return bytes;
}

// Awaits sanitize_media directly instead of using run_blocking, and hands it the runtime. Its
// error already has the form error_value takes, while a failed encoding gives only a text that is
// wrapped as a media error here.
Task<CommandReply> sanitize_answer(RuntimeHandle runtime, std::vector<std::uint8_t> bytes)
{
    auto sanitizing = photo::sanitize_media(runtime, std::move(bytes));
    auto sanitized = co_await std::move(sanitizing);
    if (!sanitized)
        co_return fail(error_value(sanitized.error()));
    auto answer = photo::sanitize_result_msgpack(*sanitized);
    if (!answer)
        co_return fail(error_value(AppError::media(answer.error())));
    co_return CommandAnswer { CommandBytes(std::move(*answer)) };
}

}

// A name the registry refuses is noted and the others are still added; an empty result means that
// all were registered.
std::vector<std::string> add_media_commands(CommandRegistry& registry, MediaCommandContext context)
{
    std::vector<std::string> refused_names;
    auto add = [&](std::string_view name, std::function<Prepared(CommandCall const&)> prepare) {
        // This lambda is not a coroutine. It runs prepare at once, while call is alive, and the
        // task it returns owns the runtime and the work, so nothing refers back to the lambda's
        // captures after a suspension.
        auto handler = [runtime = context.runtime, prepare = std::move(prepare)](CommandCall call) -> Task<CommandReply> {
            auto work = prepare(call);
            if (!work)
                return refused(std::move(work).error());
            return run_blocking(runtime, std::move(*work));
        };
        if (!registry.add_async(name, std::move(handler)))
            refused_names.emplace_back(name);
    };

    // Spelled out because in_staged_dir can only answer null, and the page needs the new id for
    // the commands that follow.
    add("stage_media", [context](CommandCall const&) -> Prepared {
        return Work { [staged_dir = context.staged_dir]() -> Result<CommandJson, AppError> {
            auto dir = staged_dir();
            if (!dir)
                return fail(media_error(dir.error()));
            auto id = create_staged_file(*dir);
            if (!id)
                return fail(media_error(id.error()));
            return CommandJson(*id);
        } };
    });
    add("append_staged_media", [context](CommandCall const& call) -> Prepared {
        // A missing argument leaves the prepare step here with its error. The id is read first, so
        // its absence is reported before a bad chunk is.
        auto id = TRY_COMMAND_ARG(call.args.required<std::string>("id"));
        auto chunk = TRY(decoded_chunk(TRY_COMMAND_ARG(call.args.required<std::string>("chunk"))));
        return in_staged_dir(context, [id, chunk = std::move(chunk)](auto const& dir) { return append_staged_file(dir, id, chunk); });
    });
    add("write_staged_media", [context](CommandCall const& call) -> Prepared {
        auto id = TRY_COMMAND_ARG(call.args.required<std::string>("id"));
        auto offset = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("offset"));
        auto chunk = TRY(decoded_chunk(TRY_COMMAND_ARG(call.args.required<std::string>("chunk"))));
        return in_staged_dir(context, [id, offset, chunk = std::move(chunk)](auto const& dir) {
            return write_staged_file_at(dir, id, offset, chunk);
        });
    });
    add("resize_staged_media", [context](CommandCall const& call) -> Prepared {
        auto id = TRY_COMMAND_ARG(call.args.required<std::string>("id"));
        auto size = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("size"));
        return in_staged_dir(context, [id, size](auto const& dir) { return set_staged_file_len(dir, id, size); });
    });
    add("discard_staged_media", [context](CommandCall const& call) -> Prepared {
        auto id = TRY_COMMAND_ARG(call.args.required<std::string>("id"));
        return in_staged_dir(context, [id](auto const& dir) { return remove_staged_file(dir, id); });
    });

    add("video_trim_points", [](CommandCall const& call) -> Prepared {
        auto bytes = TRY(body_bytes(call.args));
        return Work { [bytes = std::move(bytes)] {
            return json_or_null(probe_video_bytes(bytes), [](VideoProbe const& probe) { return to_json(probe); });
        } };
    });
    add("video_needed_ranges", [](CommandCall const& call) -> Prepared {
        auto moov_text = TRY_COMMAND_ARG(call.args.required<std::string>("moov"));
        auto file_size = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("fileSize"));
        auto start_ms = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("startMs"));
        auto max_ms = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("maxMs"));
        // Decoded after all four arguments are read, so a missing number is reported without
        // decoding the text first.
        auto moov = TRY(decoded_chunk(moov_text));
        return Work { [moov = std::move(moov), file_size, start_ms, max_ms] {
            return json_or_null(needed_ranges(moov, file_size, start_ms, max_ms),
                [](std::vector<ByteRange> const& ranges) { return to_json(ranges); });
        } };
    });
    add("video_decode_window", [context](CommandCall const& call) -> Prepared {
        auto id = TRY_COMMAND_ARG(call.args.required<std::string>("stagedId"));
        WindowRequest request {
            .start_ms = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("startMs")),
            .max_ms = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("maxMs")),
            .from = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("from")),
            .max_bytes = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("maxBytes")),
        };
        // Answers with msgpack bytes, not JSON. The id is turned into a path inside the work, so a
        // failure there reaches the page as a media error like the others.
        return Work { [staged_dir = context.staged_dir, id, request]() -> Result<CommandAnswer, AppError> {
            auto dir = staged_dir();
            if (!dir)
                return fail(media_error(dir.error()));
            auto path = staged_media_path(*dir, id);
            if (!path)
                return fail(media_error(path.error()));
            auto config = read_decode_window(*path, request);
            if (!config)
                return fail(media_error(config.error()));
            return CommandAnswer { CommandBytes(decode_window_msgpack(*config)) };
        } };
    });

    // The bytes are taken out of call before the coroutine starts, as call ends with this handler.
    // It does not fit add, whose work is a blocking function and not a task to await, so it is
    // registered by hand and notes a refused name itself.
    auto sanitize = [runtime = context.runtime](CommandCall call) -> Task<CommandReply> {
        auto bytes = body_bytes(call.args);
        if (!bytes)
            return refused(std::move(bytes).error());
        return sanitize_answer(runtime, std::move(*bytes));
    };
    if (!registry.add_async("sanitize_upload_media", std::move(sanitize)))
        refused_names.emplace_back("sanitize_upload_media");
    return refused_names;
}

}
