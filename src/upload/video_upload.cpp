/*
 * Registers the upload commands and runs each one as a single coroutine. A command's reader turns
 * the arguments into an UploadRequest, and only a complete request reaches upload_staged_video.
 * That waits for the shared lock, edits and prepares the file on the blocking pool, checks the
 * size and then races the HTTP exchange against the end of the session. The outcome of the race is
 * read from variables both tasks write to, with the session judged before the answer. Errors
 * travel as AppError and become command replies at the very end.
 */
#include "src/upload/video_upload.h"

#include "runtime/select.h"
#include "src/api/client_errors.h"
#include "src/state/app_error_from_api.h"
#include "src/upload/edit_records.h"
#include "src/upload/edit_step.h"
#include "tovix-api/src/rest/text.h"

#include <ostream>

// GCC 12 pairs Asio's inlined coroutine-frame allocation with the frame's
// sized delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::upload {

namespace {

using nlohmann::json;

constexpr std::string_view service_prefix = "/api/v1";
constexpr std::size_t max_logged_refusal = 2048;

struct ProfileTarget { };
struct AlbumTarget {
    std::uint64_t album_id;
    bool announce;
};
// length_ms is the caller's own figure, used when the file states no duration.
struct ChatTarget {
    std::optional<std::uint64_t> length_ms;
    bool looping;
};
using UploadTarget = std::variant<ProfileTarget, AlbumTarget, ChatTarget>;

// limit is the largest accepted size in bytes, measured after any edit.
struct UploadRequest {
    std::string staged_id;
    std::optional<media::VideoEdit> edit;
    framework::ChannelSender progress;
    std::uint64_t limit;
    bool is_signed;
    UploadTarget target;
};

AppError media_error(Error const& error)
{
    return AppError::media(error.message());
}

void send_progress(framework::ChannelSender const& channel, std::string_view phase, std::uint64_t sent, std::uint64_t total)
{
    // A page that went away does not stop the upload.
    try {
        channel.send(json { { "phase", phase }, { "sent", sent }, { "total", total } });
    } catch (...) {
    }
}

std::string request_path(UploadTarget const& target, PreparedVideo const& video)
{
    if (auto const* album = std::get_if<AlbumTarget>(&target))
        return album_video_path(album->album_id, video, album->announce);
    if (auto const* chat = std::get_if<ChatTarget>(&target))
        return chat_video_path(video.duration_ms, chat->length_ms, chat->looping);
    return std::string(service_prefix) + "/media/profile";
}

template<typename T>
Task<Result<T, AppError>> on_blocking_pool(RuntimeHandle runtime, std::function<Result<T>()> work)
{
    // The task is made before the co_await: GCC 12 destroys temporaries of a
    // co_await expression twice.
    auto blocking = runtime.spawn_blocking([work = std::move(work)]() -> Result<T, AppError> {
        auto done = work();
        if (!done)
            return fail(media_error(done.error()));
        return std::move(*done);
    });
    auto done = co_await std::move(blocking);
    if (!done)
        co_return fail(AppError::media(done.error().message()));
    co_return std::move(*done);
}

std::optional<std::string> profile_of(std::optional<api::StoredSession> const& session)
{
    if (!session)
        return std::nullopt;
    return session->credentials.profile_id;
}

// Stores its result through the reference, since the race takes tasks without a value. The
// caller's variable must outlive this task, and stays empty if the task does not finish.
Task<void> exchange(api::ApiRequest request, std::optional<api::ApiResult<api::RestResponse>>& answer)
{
    auto sending = api::execute_request(std::move(request));
    answer = co_await std::move(sending);
}

// Ends when the session is signed out, loses its profile or switches to
// another one, or when its channel closes.
Task<void> session_ends(tovix::WatchReceiver<std::optional<api::StoredSession>>& sessions, std::string const& profile,
    bool& ended)
{
    for (;;) {
        // Marks the value as seen, so changed() below waits for a later one. Checking before
        // waiting also catches a change made before this task began.
        auto current = profile_of(sessions.borrow_and_update());
        if (current != profile) {
            ended = true;
            co_return;
        }
        auto changing = sessions.changed();
        auto changed = co_await std::move(changing);
        if (!changed) {
            // A cancelled wait says nothing about the session, so the flag stays unset; any other
            // error counts as its end.
            if (changed.error().code() != Error::Code::Cancelled)
                ended = true;
            co_return;
        }
    }
}

Result<CommandJson, AppError> read_upload_answer(std::uint16_t status, std::string const& body, std::ostream& log)
{
    if (status >= 200 && status <= 299) {
        try {
            return CommandJson::parse(body);
        } catch (nlohmann::json::exception const& error) {
            return fail(AppError::http(std::string("Failed to parse upload response: ") + error.what()));
        }
    }
    log << "[upload] refused with " << status << ": " << refusal_log_text(body) << std::endl;
    // Parsed without exceptions: a body that is not JSON yields a value that is no object and
    // falls through to the general mapping at the end.
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        auto code = parsed.find("code");
        if (code != parsed.end() && code->is_string()) {
            auto const& reason = code->get_ref<std::string const&>();
            if (reason == "media_rejected" || reason == "signature_invalid" || reason == "signature_replayed"
                || reason == "signature_clock_drift") {
                // Whitespace alone counts as no detail. Trimming is only for this test; the text
                // is passed on as it came.
                std::optional<std::string> detail;
                auto found = parsed.find("detail");
                if (found != parsed.end() && found->is_string() && !api::trim_unicode(found->get_ref<std::string const&>()).empty())
                    detail = found->get<std::string>();
                return fail(AppError::media_rejected({ status, reason, std::move(detail) }));
            }
        }
    }
    return fail(app_error_from_api(api::api_error_from_response(status, body)));
}

Result<CommandJson, AppError> classify_answer(api::RestResponse const& answer, std::string const& path, std::uint64_t length,
    std::ostream& log)
{
    // The size refusal is settled by status alone, without a look at the body. A 400 about the
    // video's length is also picked out here, since read_upload_answer would give it the general
    // mapping.
    if (answer.status == 413) {
        log << "[upload] refused with 413: video of " << length << " bytes" << std::endl;
        return fail(AppError::media("upload_too_large"));
    }
    if (answer.status < 200 || answer.status > 299) {
        log << "[upload] " << path << " (" << length << " bytes) refused:" << std::endl;
        if (answer.status == 400 && is_video_too_long(answer.body))
            return fail(AppError::media("video_too_long"));
    }
    return read_upload_answer(answer.status, answer.body, log);
}

Task<Result<CommandJson, AppError>> upload_staged_video(UploadCommandContext const& context, UploadRequest request)
{
    std::ostream& log = *context.log;
    // Declared in the reverse of their release: the edited copy goes first,
    // then the lock, then the staged file, on every path.
    media::StagedMedia staged(context.staged_dir, request.staged_id, log);
    // Checked before the lock, so a command without a client fails at once instead of waiting for
    // another upload to end.
    auto client = context.client();
    if (!client)
        co_return fail(AppError::plain(AppError::Kind::NotInitialized));
    auto locking = context.lock->acquire();
    // The permit lives until this coroutine ends, so editing, preparing and sending all happen
    // under the lock.
    auto permit = co_await std::move(locking);
    if (!permit)
        co_return fail(AppError::media(permit.error().message()));
    std::optional<EditedCopy> edited;

    auto dir = context.staged_dir();
    if (!dir)
        co_return fail(media_error(dir.error()));
    auto path = media::staged_media_path(*dir, request.staged_id);
    if (!path)
        co_return fail(media_error(path.error()));
    std::filesystem::path upload_path = *path;

    if (request.edit) {
        // Zero of zero, as the size of the edited copy is not known yet.
        send_progress(request.progress, "editing", 0, 0);
        auto editing = on_blocking_pool<EditedCopy>(context.runtime,
            [staged_dir = context.staged_dir, source = upload_path, edit = *request.edit, &log]() {
                return apply_video_edit(staged_dir, source, edit, log);
            });
        auto copy = co_await std::move(editing);
        if (!copy)
            co_return fail(std::move(copy).error());
        edited.emplace(std::move(*copy));
        upload_path = edited->path;
    }

    // From here on upload_path is the edited copy if there is one, so size, duration and strip
    // plan describe what is really sent.
    auto preparing = on_blocking_pool<PreparedVideo>(context.runtime, [upload_path] { return prepare_video_upload(upload_path); });
    auto prepared = co_await std::move(preparing);
    if (!prepared)
        co_return fail(std::move(prepared).error());
    std::uint64_t const length = prepared->length;
    // The limit itself is allowed: with 125829120, a file of that many bytes goes on and one of
    // 125829121 is refused before a request is built.
    if (length > request.limit)
        co_return fail(AppError::media("upload_too_large"));

    auto target_path = request_path(request.target, *prepared);
    send_progress(request.progress, "uploading", 0, length);
    api::ProgressCallback progress = [channel = request.progress, length](std::uint64_t sent) {
        send_progress(channel, "uploading", sent, length);
    };

    auto sessions = client->subscribe_session();
    // This profile is the baseline for the whole exchange. The race compares later sessions with
    // it, and so does the check after the race.
    auto profile = profile_of(sessions.borrow_and_update());
    if (!profile)
        co_return fail(AppError::plain(AppError::Kind::NotSignedIn));

    auto source = std::make_shared<FileUploadSource>(upload_path, prepared->strip_plan, length, std::move(progress));
    auto http_request = client->request("POST", target_path);
    http_request = request.is_signed ? std::move(http_request).signed_stream("video/mp4", source)
                                     : std::move(http_request).stream("video/mp4", source);

    std::optional<api::ApiResult<api::RestResponse>> answer;
    bool session_ended = false;
    {
        // Both tasks hold references to locals declared above this block: answer, sessions,
        // profile and session_ended. Those must keep being declared before the tasks. Which task
        // came first is not used; the variables tell.
        std::vector<Task<void>> racing;
        racing.push_back(exchange(std::move(http_request), answer));
        racing.push_back(session_ends(sessions, *profile, session_ended));
        auto first = co_await first_of(std::move(racing));
        (void)first;
    }
    // The session is looked at first: a profile switch wins over an answer
    // that came in at the same moment.
    if (session_ended || profile_of(sessions.borrow()) != profile)
        co_return fail(AppError::plain(AppError::Kind::SessionCleared));
    // Reached when the race ended without an answer and without a recorded session end, as after a
    // cancelled wait.
    if (!answer)
        co_return fail(AppError::plain(AppError::Kind::SessionCleared));
    // The exchange itself failed, so there is no status to classify.
    if (!*answer)
        co_return fail(session::to_app_error(answer->error(), *client));
    co_return classify_answer(**answer, target_path, length, log);
}

using Prepared = Result<UploadRequest, CommandJson>;

// The arguments every upload takes, in the commands' parameter order.
Prepared common_arguments(CommandCall const& call, UploadTarget target)
{
    auto staged_id = TRY_COMMAND_ARG(call.args.required<std::string>("stagedId"));
    auto edit_value = TRY_COMMAND_ARG(call.args.optional<json>("edit"));
    // A null pointer stands for a call that gave no edit.
    auto edit = read_video_edit(edit_value ? &*edit_value : nullptr);
    if (!edit)
        return fail(CommandJson(call.args.invalid_args("edit", edit.error())));
    // Only the presence of the string is checked here and its value is dropped; the channel itself
    // is looked up by argument name. A call that offers no channels is refused like one with a bad
    // argument.
    TRY_COMMAND_ARG(call.args.required<std::string>("onProgress"));
    std::optional<framework::ChannelSender> channel;
    if (call.channel)
        channel = call.channel("onProgress");
    if (!channel)
        return fail(CommandJson(call.args.invalid_args("onProgress", "expected a channel")));
    // Starts with no size limit and unsigned; each command then sets what differs.
    return UploadRequest { std::move(staged_id), std::move(*edit), std::move(*channel), UINT64_MAX, false, std::move(target) };
}

// Wraps a ready error in a task, so a handler can return the same type for bad arguments as for a
// started upload.
Task<CommandReply> refused(CommandJson error)
{
    co_return fail(std::move(error));
}

Task<CommandReply> run_upload(UploadCommandContext const& context, UploadRequest request)
{
    auto uploading = upload_staged_video(context, std::move(request));
    auto done = co_await std::move(uploading);
    if (!done)
        co_return fail(error_value(done.error()));
    co_return CommandAnswer { std::move(*done) };
}

}

std::string album_video_path(std::uint64_t album_id, PreparedVideo const& video, bool announce)
{
    return std::string(service_prefix) + "/albums/" + std::to_string(album_id) + "/items?width=" + std::to_string(video.width)
        + "&height=" + std::to_string(video.height) + "&announce=" + (announce ? "true" : "false");
}

std::string chat_video_path(std::optional<std::uint64_t> duration_ms, std::optional<std::uint64_t> length_ms, bool looping)
{
    // The file's duration wins even when it is 0; length_ms counts only if the file gives none,
    // and 0 is sent if both are absent. With no file duration, length_ms 4200 and looping set, the
    // query is durationMs=4200&looping=true.
    std::uint64_t duration = duration_ms ? *duration_ms : length_ms.value_or(0);
    return std::string(service_prefix) + "/media/chat?durationMs=" + std::to_string(duration) + "&looping=" + (looping ? "true" : "false");
}

bool is_video_too_long(std::string_view body)
{
    auto parsed = json::parse(body, nullptr, false);
    if (!parsed.is_object())
        return false;
    auto detail = parsed.find("detail");
    // Matches a case-sensitive piece of the service's wording, so a change to that text there
    // would turn this answer into a general refusal.
    return detail != parsed.end() && detail->is_string()
        && detail->get_ref<std::string const&>().find("out of range for VIDEO") != std::string::npos;
}

std::string refusal_log_text(std::string_view body)
{
    // A refusal page can be large and is only a diagnostic.
    if (body.size() <= max_logged_refusal)
        return api::utf8_lossy(body);
    // The count is in bytes: a body of 5000 gives its first 2048 and " [2952 more bytes]". The cut
    // may split a character, which the lossy conversion has to absorb.
    return api::utf8_lossy(body.substr(0, max_logged_refusal)) + " [" + std::to_string(body.size() - max_logged_refusal) + " more bytes]";
}

std::vector<std::string> add_upload_commands(CommandRegistry& registry, UploadCommandContext context)
{
    auto shared = std::make_shared<UploadCommandContext const>(std::move(context));
    std::vector<std::string> refused_names;
    auto add = [&](std::string_view name, std::function<Prepared(CommandCall const&)> read) {
        // A plain function, not a coroutine: arguments are read before it returns, and the request
        // moves into the task. The task only refers to the shared context, which this closure
        // keeps alive, so the handler must outlive the tasks it returns.
        auto handler = [shared, read = std::move(read)](CommandCall call) -> Task<CommandReply> {
            auto request = read(call);
            if (!request)
                return refused(std::move(request).error());
            return run_upload(*shared, std::move(*request));
        };
        // A refused name is noted and the remaining commands are still added.
        if (!registry.add_async(name, std::move(handler)))
            refused_names.emplace_back(name);
    };

    add("upload_staged_profile_video", [](CommandCall const& call) -> Prepared {
        auto request = TRY(common_arguments(call, ProfileTarget {}));
        request.limit = TRY_COMMAND_ARG(call.args.optional<std::uint64_t>("maxBodySize")).value_or(default_video_upload_limit);
        return request;
    });
    add("upload_staged_album_video", [](CommandCall const& call) -> Prepared {
        // ProfileTarget is a placeholder until the album's own arguments are read; the real target
        // replaces it below. Without maxBodySize an album video has no limit here, unlike a
        // profile video.
        auto request = TRY(common_arguments(call, ProfileTarget {}));
        request.limit = TRY_COMMAND_ARG(call.args.optional<std::uint64_t>("maxBodySize")).value_or(UINT64_MAX);
        auto album_id = TRY_COMMAND_ARG(call.args.required<std::uint64_t>("albumId"));
        auto announce = TRY_COMMAND_ARG(call.args.required<bool>("announce"));
        request.target = AlbumTarget { album_id, announce };
        return request;
    });
    add("upload_staged_chat_video", [](CommandCall const& call) -> Prepared {
        auto request = TRY(common_arguments(call, ProfileTarget {}));
        // This command does not read maxBodySize; the default limit holds whatever the caller
        // sends.
        request.limit = default_video_upload_limit;
        auto length_ms = TRY_COMMAND_ARG(call.args.optional<std::uint64_t>("lengthMs"));
        auto looping = TRY_COMMAND_ARG(call.args.required<bool>("looping"));
        // The one place that asks for a signed request; without takenInApp the upload goes
        // unsigned.
        request.is_signed = TRY_COMMAND_ARG(call.args.optional<bool>("takenInApp")).value_or(false);
        request.target = ChatTarget { length_ms, looping };
        return request;
    });
    return refused_names;
}

}
