/*
 * Registers the backup commands and connects them to the code that exports, imports, inspects and
 * lists backups. A typical command runs in two stages: its arguments are read on the calling task
 * and packed into a job, which then runs on a blocking thread and makes the reply. Bad arguments
 * are answered at once without starting a job. The commands share one constant host, which
 * supplies the runtime, the folders and the event output, and jobs keep it alive through shared
 * ownership.
 */
#include "src/backup/backup_commands.h"

#include "src/backup/backup_archive.h"
#include "src/backup/backup_export.h"
#include "src/backup/backup_import.h"
#include "src/backup/backup_paths.h"
#include "src/backup/own_profile_fallback.h"

#include <charconv>
#include <memory>

namespace tovix::backup {

namespace {

constexpr std::string_view export_event = "backup-export-progress";
constexpr std::string_view import_event = "backup-import-progress";

using Work = std::function<CommandReply()>;

// For failures of the work itself. Argument errors do not pass through here; they are sent as
// plain JSON text.
CommandReply backup_failure(std::string message)
{
    return fail(error_value(AppError::backup(std::move(message))));
}

// Two levels of failure meet here: the outer one means the job did not run to its end and gets the
// "backup worker failed" text, while a failure the job returned is passed on unchanged.
Task<CommandReply> run_worker(RuntimeHandle runtime, Work work)
{
    auto done = co_await runtime.spawn_blocking(std::move(work));
    if (!done)
        co_return backup_failure("backup worker failed: " + done.error().message());
    co_return std::move(*done);
}

// Wraps a finished reply in a task, so that a handler which is no coroutine itself can return
// either this or a running worker.
Task<CommandReply> answered(CommandReply reply)
{
    co_return reply;
}

// Arguments are read on the calling task; the work then runs blocking.
using Prepare = std::function<Result<Work, CommandJson>(CommandCall const&)>;

// The handler is an ordinary function, so the arguments are read before it returns its task. The
// call is gone once it returns, which is why the prepared job must own copies of all it needs and
// hold no reference into the call.
AsyncCommand blocking_command(std::shared_ptr<BackupHost const> host, Prepare prepare)
{
    return [host, prepare = std::move(prepare)](CommandCall call) -> Task<CommandReply> {
        auto work = prepare(call);
        if (!work)
            return answered(fail(std::move(work).error()));
        return run_worker(host->runtime, std::move(*work));
    };
}

// Turns the text of an argument error into the JSON value that the prepare functions fail with.
template<typename T>
Result<T, CommandJson> argument(Result<T, std::string> read)
{
    if (!read)
        return fail(CommandJson(std::move(read).error()));
    return std::move(*read);
}

// Yields the argument's value or returns from the enclosing function with its error. It therefore
// fits only in functions whose result accepts such a failure, and it relies on the statement
// expressions of GCC and Clang.
#define TRY_ARG(expression)                                                    \
    __extension__({                                                            \
        auto _arg = argument(expression);                                      \
        if (!_arg)                                                             \
            return fail(std::move(_arg).error());                              \
        std::move(_arg).value();                                               \
    })

// The emitter holds its own share of the host and its own copy of the event name, so it may
// outlive both arguments. A host without an emit function makes progress reports do nothing.
ProgressEmitter emitter_for(std::shared_ptr<BackupHost const> const& host, std::string_view event)
{
    return ProgressEmitter([host, event = std::string(event)](BackupProgress const& progress) {
        if (host->emit)
            host->emit(event, progress_payload(progress));
    });
}

// Arguments are read in a fixed order and the first bad one ends the reading, so a call with
// several mistakes reports just one.
Result<Work, CommandJson> prepare_export(std::shared_ptr<BackupHost const> const& host, CommandCall const& call)
{
    auto const& args = call.args;
    ExportRequest request;
    request.db_file_name = TRY_ARG(args.required<std::string>("dbFileName"));
    request.owner_user_id = TRY_ARG(owner_user_id_argument(args));
    request.dest_path = TRY_ARG(args.required<std::string>("destPath"));
    request.categories = TRY_ARG(args.required<std::vector<std::string>>("categories"));
    auto remote = TRY_ARG(args.optional<nlohmann::json>("remoteEntries"));
    // An absent map is allowed and reaches the export as JSON null; a value of another type, such
    // as an array, is refused before any job starts.
    if (remote && !remote->is_object())
        return fail(CommandJson(args.invalid_args("remoteEntries", "invalid type: " + describe_json_type(*remote) + ", expected a map")));
    request.remote_entries = remote ? std::move(*remote) : nlohmann::json(nullptr);
    // The request moves into the job, and the data folder is asked for only when the job runs.
    return Work([host, request = std::move(request)]() -> CommandReply {
        auto progress = emitter_for(host, export_event);
        auto done = run_export_worker(host->data_dir(), request, progress);
        if (!done)
            return backup_failure(done.error());
        return CommandAnswer { CommandJson(nullptr) };
    });
}

Result<Work, CommandJson> prepare_import(std::shared_ptr<BackupHost const> const& host, CommandCall const& call)
{
    auto const& args = call.args;
    ImportRequest request;
    request.db_file_name = TRY_ARG(args.required<std::string>("dbFileName"));
    request.owner_user_id = TRY_ARG(owner_user_id_argument(args));
    request.src_path = TRY_ARG(args.required<std::string>("srcPath"));
    request.categories = TRY_ARG(args.required<std::vector<std::string>>("categories"));
    return Work([host, request = std::move(request)]() -> CommandReply {
        auto progress = emitter_for(host, import_event);
        // A host whose pacing has no clock gets the system's pacing; one that sets it, such as a
        // test's, controls the timing of the import.
        auto done = run_import_worker(host->data_dir(), request, progress, host->pacing.now ? host->pacing : system_pacing());
        if (!done)
            return backup_failure(done.error());
        return CommandAnswer { std::move(*done) };
    });
}

Result<Work, CommandJson> prepare_inspect(CommandCall const& call)
{
    std::filesystem::path source = TRY_ARG(call.args.required<std::string>("srcPath"));
    return Work([source]() -> CommandReply {
        auto inspection = inspect_backup_file(source);
        if (!inspection)
            return backup_failure(inspection.error());
        return CommandAnswer { std::move(*inspection) };
    });
}

Result<Work, CommandJson> prepare_fallback_source(std::shared_ptr<BackupHost const> const& host, CommandCall const& call)
{
    auto db_file_name = TRY_ARG(call.args.required<std::string>("dbFileName"));
    auto owner = TRY_ARG(owner_user_id_argument(call.args));
    // A failure to find the database path and a failure to read from it both become backup
    // failures, since both happen inside the job and not while the arguments are read.
    return Work([host, db_file_name, owner]() -> CommandReply {
        auto db_path = backup_db_path(host->data_dir(), db_file_name);
        if (!db_path)
            return backup_failure(db_path.error());
        auto source = read_own_profile_fallback_source(*db_path, owner);
        if (!source)
            return backup_failure(source.error());
        return CommandAnswer { std::move(*source) };
    });
}

// Without a download folder there is nothing to list, and no job to start.
AsyncCommand list_local_backups(std::shared_ptr<BackupHost const> host)
{
    return [host](CommandCall) -> Task<CommandReply> {
        // The folder is looked up on the calling task; any error here is answered with an empty
        // array and its text is not passed on.
        auto downloads = host->download_dir();
        if (!downloads)
            return answered(CommandAnswer { CommandJson::array() });
        auto folder = *downloads / "Tovix";
        return run_worker(host->runtime, [folder]() -> CommandReply { return CommandAnswer { list_backup_dir(folder) }; });
    };
}

// The Android document commands: their arguments are checked, then they
// fail, since this platform has no content URIs.
AsyncCommand android_only(std::string command, std::string first, std::string second)
{
    return [command, first, second](CommandCall call) -> Task<CommandReply> {
        // Checked in the order given, so with both missing the first is reported. The
        // "Android-only" failure appears only when both are present as strings.
        for (auto const* key : { &first, &second }) {
            auto value = call.args.required<std::string>(*key);
            if (!value)
                return answered(fail(CommandJson(value.error())));
        }
        return answered(backup_failure(command + " is Android-only"));
    };
}

}

// Takes the id as a JSON number or as decimal text, so 42 and "42" give the same result. Values
// that are not strings go through the ordinary integer reading and get its error text.
Result<std::int64_t, std::string> owner_user_id_argument(CommandArgs const& args)
{
    constexpr std::string_view key = "ownerUserId";
    auto value = TRY(args.required<nlohmann::json>(key));
    if (!value.is_string())
        return args.required<std::int64_t>(key);
    auto const& text = value.get_ref<std::string const&>();
    std::string_view digits = text;
    if (digits.starts_with('-'))
        digits.remove_prefix(1);
    // Conversion stops at the first character it cannot use, so its end must match the end of the
    // text: "12a" fails there. "-42" gives -42; an empty text, "-", "+5" and " 7" are refused, and
    // "9223372036854775808" fails as out of range.
    bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    std::int64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (!all_digits || error != std::errc() || end != text.data() + text.size())
        return fail(args.invalid_args(key, "invalid value: string " + value.dump() + ", expected a 64-bit integer"));
    return id;
}

// The host's functions hold the slot and ask it for the application on every call, so the host can
// be built before the application runs. While there is none, the folders give an error and events
// are dropped.
BackupHost program_backup_host(RuntimeHandle runtime, std::shared_ptr<framework::AppSlot const> app)
{
    auto folder = [app](framework::AppDirectory which) {
        return [app, which]() -> std::expected<std::filesystem::path, std::string> {
            auto handle = app->get();
            if (!handle)
                return std::unexpected(std::string("the application is not running"));
            auto path = handle->paths().resolve(which);
            if (!path)
                return std::unexpected(path.error().message());
            return *path;
        };
    };
    return BackupHost {
        .runtime = std::move(runtime),
        .data_dir = folder(framework::AppDirectory::AppData),
        .download_dir = folder(framework::AppDirectory::Download),
        .emit = [app](std::string const& event, nlohmann::ordered_json payload) {
            if (auto handle = app->get())
                handle->emit_ordered(event, std::move(payload));
        },
    };
}

// Returns the names the registry did not accept; one refusal does not stop the remaining commands
// from being added.
std::vector<std::string> add_backup_commands(CommandRegistry& registry, BackupHost host)
{
    // Shared because the handlers and the jobs they start each hold it, and a job may still be
    // running after its handler has returned.
    auto shared = std::make_shared<BackupHost const>(std::move(host));
    std::vector<std::string> refused;
    auto add = [&](std::string_view name, AsyncCommand handler) {
        if (!registry.add_async(name, std::move(handler)))
            refused.emplace_back(name);
    };
    add("export_backup_to_file", blocking_command(shared, [shared](CommandCall const& call) { return prepare_export(shared, call); }));
    add("import_backup_from_file", blocking_command(shared, [shared](CommandCall const& call) { return prepare_import(shared, call); }));
    add("inspect_backup_file", blocking_command(shared, prepare_inspect));
    add("list_local_backups", list_local_backups(shared));
    add("read_own_profile_fallback_source",
        blocking_command(shared, [shared](CommandCall const& call) { return prepare_fallback_source(shared, call); }));
    add("copy_android_uri_to_file", android_only("copy_android_uri_to_file", "srcUri", "destPath"));
    add("copy_file_to_android_uri", android_only("copy_file_to_android_uri", "srcPath", "destUri"));
    return refused;
}

}
