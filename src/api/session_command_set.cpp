/*
 * Registers the page's session commands by name and adapts their differing results to the single
 * reply type the registry takes. A command goes one of three ways: its arguments are read and its
 * body runs on the blocking pool, its arguments are read and its body becomes a coroutine, or the
 * handler does the work directly and wraps the reply in a task. On the first two paths a bad
 * argument ends the call before the body is created. Handlers hold a reference to the services,
 * which must therefore outlive the registered commands.
 */
#include "src/api/session_command_set.h"

#include "src/api/account_commands.h"
#include "src/api/external_fetch.h"
#include "src/api/music_token.h"
#include "src/api/rest_request.h"
#include "src/api/session_commands.h"
#include "src/api/ws_commands.h"
#include "src/storage/provider_keys.h"

namespace tovix::session {

namespace {

// Argument errors reject the call with the command layer's plain text.
CommandJson argument_error(std::string text) { return CommandJson(std::move(text)); }

// Yields the value or returns from the enclosing function with the error text wrapped as JSON.
// Because it uses a plain return, it fits only functions that return a Result with a CommandJson
// error, not coroutines or handlers that return a Task.
#define TRY_ARG(expression)                                                    \
    __extension__({                                                            \
        auto _arg = (expression);                                              \
        if (!_arg)                                                             \
            return fail(argument_error(std::move(_arg).error()));              \
        std::move(_arg).value();                                               \
    })

using Work = std::function<CommandReply()>;

// Service errors leave through error_value as structured JSON, unlike argument errors, which are a
// bare string.
CommandReply json_outcome(JsonAnswer answer)
{
    if (!answer)
        return fail(error_value(answer.error()));
    return CommandAnswer { std::move(*answer) };
}

// Key-store calls block: they run on the blocking pool, never on a worker.
Task<CommandReply> run_blocking(RuntimeHandle runtime, Work work)
{
    // Two results are nested here. The outer one fails when the pool could not deliver the work's
    // outcome, and the inner one is the command's own reply, which may itself be an error and is
    // passed on unchanged.
    auto done = co_await runtime.spawn_blocking(std::move(work));
    if (!done)
        co_return fail(error_value(AppError::http(done.error().message())));
    co_return std::move(*done);
}

// A command whose arguments are read first (on the calling task), then
// whose body runs blocking.
using Prepare = std::function<Result<Work, CommandJson>(CommandCall const&)>;

AsyncCommand blocking_command(SessionServices& services, Prepare prepare)
{
    // This lambda is not a coroutine: it runs prepare at once and returns a task that owns the
    // runtime handle and the work, so the handler and its captures may go away while the task
    // waits.
    return [&services, prepare = std::move(prepare)](CommandCall call) -> Task<CommandReply> {
        auto work = prepare(call);
        // The small coroutine captures nothing and takes the error as a parameter, which is stored
        // in its frame. A capture would die with the temporary lambda before the task ran.
        if (!work)
            return [](CommandJson error) -> Task<CommandReply> { co_return fail(std::move(error)); }(std::move(work).error());
        return run_blocking(services.runtime(), std::move(*work));
    };
}

// A command whose arguments are read first (on the calling task), then
// whose body is a runtime task of its own: nothing waits on a thread while
// it talks to the service.
using Start = std::function<Task<CommandReply>()>;
using PrepareTask = std::function<Result<Start, CommandJson>(CommandCall const&)>;

// Gives an argument error the shape of a task, so that task_command can return it from an ordinary
// function.
Task<CommandReply> refused_call(CommandJson error) { co_return fail(std::move(error)); }

AsyncCommand task_command(PrepareTask prepare)
{
    return [prepare = std::move(prepare)](CommandCall call) -> Task<CommandReply> {
        auto start = prepare(call);
        if (!start)
            return refused_call(std::move(start).error());
        // The Start object is destroyed as this returns, while its task may still be waiting. A
        // Start must therefore call a coroutine and pass its values on, not be a coroutine that
        // reads its own captures.
        return (*start)();
    };
}

// Free coroutines that own what they wait on: the caller's handler copy may
// be gone by the time the answer comes.
Task<CommandReply> json_reply(Task<JsonAnswer> answering)
{
    auto answer = co_await std::move(answering);
    co_return json_outcome(std::move(answer));
}

// The counterpart of json_reply for the request command: a success is the MessagePack bytes that
// rest_request built, so it goes into the answer as bytes and not as JSON.
Task<CommandReply> rest_reply(Task<RestAnswer> requesting)
{
    auto answer = co_await std::move(requesting);
    if (!answer)
        co_return fail(error_value(answer.error()));
    co_return CommandAnswer { std::move(*answer) };
}

// Nothing given and an empty array differ: the first returns an empty optional, meaning no body,
// while [] returns an optional holding zero bytes, which rest_request still treats as a body.
Result<std::optional<std::vector<uint8_t>>, CommandJson> byte_array(CommandArgs const& args, std::string_view key)
{
    auto value = TRY_ARG(args.optional<nlohmann::json>(key));
    if (!value)
        return std::optional<std::vector<uint8_t>> {};
    if (!value->is_array())
        return fail(argument_error(args.invalid_args(key, "invalid type: " + describe_json_type(*value) + ", expected a sequence")));
    std::vector<uint8_t> bytes;
    bytes.reserve(value->size());
    for (auto const& item : *value) {
        // The JSON library marks a non-negative number as unsigned when it parses text but as
        // signed when it is built from a signed integer, so both are accepted. Here -1 and 3.0
        // fail as a wrong type, while 256 passes and is then refused by the range check below.
        if (!item.is_number_unsigned() && !(item.is_number_integer() && item.get<int64_t>() >= 0))
            return fail(argument_error(args.invalid_args(key, "invalid type: " + describe_json_type(item) + ", expected u8")));
        auto number = item.get<uint64_t>();
        if (number > 255)
            return fail(argument_error(args.invalid_args(key, "invalid value: integer `" + item.dump() + "`, expected u8")));
        bytes.push_back(static_cast<uint8_t>(number));
    }
    return std::optional<std::vector<uint8_t>> { std::move(bytes) };
}

// For commands with nothing to report: success is answered with JSON null, so the call still
// resolves.
CommandReply null_outcome(Result<void, AppError> done)
{
    if (!done)
        return fail(error_value(done.error()));
    return CommandAnswer { CommandJson(nullptr) };
}

// Converts the storage layer's error into an AppError, so that key-store writes and deletes can go
// through null_outcome like the other commands.
Result<void, AppError> storage_outcome(Result<void> done)
{
    if (!done)
        return fail(storage_error(done.error()));
    return {};
}

// The commands that only touch the client's channels run on the calling
// task: free coroutines, so that nothing they use belongs to a handler copy.
Task<CommandReply> ready(CommandReply reply) { co_return reply; }

Task<CommandReply> reconnect_command(SessionServices& services)
{
    auto reconnecting = ws_reconnect(services.app(), services.runtime());
    auto done = co_await std::move(reconnecting);
    co_return null_outcome(std::move(done));
}

Task<CommandReply> set_app_active_command(SessionServices& services, bool active)
{
    auto setting = set_app_active(services.app(), services.runtime(), active);
    auto done = co_await std::move(setting);
    co_return null_outcome(std::move(done));
}

// The strings are taken by value and so live in the coroutine's frame, independent of the call
// they were read from.
Task<CommandReply> fetch_external_command(SessionServices& services, std::string url, std::optional<std::string> range)
{
    auto fetching = fetch_external(services.app(), std::move(url), std::move(range));
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return fail(error_value(fetched.error()));
    co_return CommandAnswer { std::move(*fetched) };
}

// The answer crosses into CommandJson as text. nlohmann::json keeps object keys sorted, so the
// text parsed here lists them by name and not in the order they were set.
JsonAnswer ordered(Result<nlohmann::json, AppError> answer)
{
    if (!answer)
        return fail(std::move(answer).error());
    return CommandJson::parse(answer->dump());
}

}

// Returns the names the registry did not accept. A refusal does not stop the rest from being
// added, so an empty list means that all of them were registered.
std::vector<std::string> add_session_commands(CommandRegistry& registry, SessionServices& services)
{
    std::vector<std::string> refused;
    auto add = [&](std::string_view name, Prepare prepare) {
        if (!registry.add_async(name, blocking_command(services, std::move(prepare))))
            refused.emplace_back(name);
    };
    // Capturing this reference by reference binds to the services object itself, not to the local
    // name, so handlers may use it after this function has returned.
    auto& s = services;
    // Commands without arguments.
    auto plain = [&](std::string_view name, std::function<JsonAnswer()> body) {
        // The body is copied at each level because prepare can run for many calls and each call's
        // work is run later, on a pool thread.
        add(name, [body](CommandCall const&) -> Result<Work, CommandJson> { return Work { [body] { return json_outcome(body()); } }; });
    };

    plain("auth_state", [&s] { return JsonAnswer { CommandJson::parse(auth_state(s.host()).dump()) }; });
    plain("account_restriction", [&s] { return JsonAnswer { account_restriction(s.host()) }; });
    plain("logout", [&s] { return ordered(logout(s.host())); });
    add("set_session_email", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        // Read before the work exists, then copied into it: the work runs on another thread, when
        // the call may be gone. The commands below follow the same pattern.
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        return Work { [&s, email] { return json_outcome(ordered(set_session_email(s.host(), email))); } };
    });

    // Provider keys: the name is checked before anything touches the store.
    auto provider_key_name = [](CommandCall const& call) -> Result<std::string, CommandJson> {
        // Shared by the three key commands. It runs while arguments are read, so an unknown name
        // is rejected without taking up a pool thread.
        auto name = TRY_ARG(call.args.required<std::string>("name"));
        if (!storage::is_provider_key_name(name))
            return fail(argument_error(call.args.invalid_args("name", "unknown provider key name")));
        return name;
    };
    // The checker is captured by value, since this handler outlives the local variable that holds
    // it.
    add("provider_key_get", [provider_key_name](CommandCall const& call) -> Result<Work, CommandJson> {
        auto name = TRY(provider_key_name(call));
        return Work { [name]() -> CommandReply {
            // The outer result tells whether the store could be read, the inner optional whether
            // it held a key. A missing key is a success answered with null, not an error.
            auto key = storage::read_provider_key(name);
            if (!key)
                return fail(error_value(storage_error(key.error())));
            // Under "apiKey", so that the page's request log redacts the answer.
            return CommandAnswer { *key ? CommandJson { { "apiKey", **key } } : CommandJson(nullptr) };
        } };
    });
    add("provider_key_set", [provider_key_name](CommandCall const& call) -> Result<Work, CommandJson> {
        // The checker's error is already a CommandJson, so plain TRY passes it on, where TRY_ARG
        // would wrap it a second time.
        auto name = TRY(provider_key_name(call));
        auto key = TRY_ARG(call.args.required<std::string>("apiKey"));
        return Work { [name, key] { return null_outcome(storage_outcome(storage::write_provider_key(name, key))); } };
    });
    add("provider_key_delete", [provider_key_name](CommandCall const& call) -> Result<Work, CommandJson> {
        auto name = TRY(provider_key_name(call));
        return Work { [name] { return null_outcome(storage_outcome(storage::delete_provider_key(name))); } };
    });

    auto add_task = [&](std::string_view name, PrepareTask prepare) {
        if (!registry.add_async(name, task_command(std::move(prepare))))
            refused.emplace_back(name);
    };
    // Commands without arguments that talk to the service.
    auto plain_task = [&](std::string_view name, std::function<Task<JsonAnswer>()> body) {
        // The body is called only when Start runs, so each call makes a fresh task; a task made at
        // registration could be awaited only once.
        add_task(name, [body](CommandCall const&) -> Result<Start, CommandJson> { return Start { [body] { return json_reply(body()); } }; });
    };

    plain_task("refresh_token", [&s] { return refresh_token(s); });
    plain_task("websocket_token", [&s] { return websocket_token(s); });
    plain_task("accept_ban_agreement", [&s] { return accept_ban_agreement(s); });
    add_task("change_password", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        // Arguments are read in order and the first bad one decides the error, before any request
        // is made.
        auto current = TRY_ARG(call.args.required<std::string>("currentPassword"));
        auto next = TRY_ARG(call.args.required<std::string>("newPassword"));
        return Start { [&s, current, next] { return json_reply(change_password(s, current, next)); } };
    });

    add_task("confirm_email", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto code = TRY_ARG(call.args.required<std::string>("code"));
        return Start { [&s, email, code] { return json_reply(confirm_email(s, email, code)); } };
    });
    add_task("forgot_password", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        return Start { [&s, email] { return json_reply(forgot_password(s, email)); } };
    });
    add_task("reset_password", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto code = TRY_ARG(call.args.required<std::string>("code"));
        auto password = TRY_ARG(call.args.required<std::string>("password"));
        return Start { [&s, email, code, password] { return json_reply(reset_password(s, email, code, password)); } };
    });
    add_task("submit_ban_appeal", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto password = TRY_ARG(call.args.required<std::string>("password"));
        auto description = TRY_ARG(call.args.required<std::string>("description"));
        return Start { [&s, email, password, description] { return json_reply(submit_ban_appeal(s, email, password, description)); } };
    });

    plain("list_saved_accounts", [] { return list_saved_accounts(); });
    add("switch_account", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto profile_id = TRY_ARG(call.args.required<std::string>("profileId"));
        return Work { [&s, profile_id] { return json_outcome(switch_account(s, profile_id)); } };
    });
    add("remove_saved_account", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto profile_id = TRY_ARG(call.args.required<std::string>("profileId"));
        return Work { [&s, profile_id] { return json_outcome(remove_saved_account(s, profile_id)); } };
    });

    add_task("login", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto password = TRY_ARG(call.args.required<std::string>("password"));
        // An absent keepDevice counts as false, but an error in reading it still rejects the call.
        auto keep = TRY_ARG(call.args.optional<bool>("keepDevice")).value_or(false);
        return Start { [&s, email, password, keep] { return json_reply(login(s, email, password, keep)); } };
    });
    add_task("create_account", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        // Filled field by field because each read may return early. The two optional values stay
        // empty when not given, and the birthday is passed on without a range check here.
        RegistrationArgs args;
        args.email = TRY_ARG(call.args.required<std::string>("email"));
        args.password = TRY_ARG(call.args.required<std::string>("password"));
        args.birthday_ms = TRY_ARG(call.args.required<int64_t>("birthday"));
        args.push_token = TRY_ARG(call.args.optional<std::string>("pushToken"));
        args.invite_code = TRY_ARG(call.args.optional<std::string>("inviteCode"));
        return Start { [&s, args] { return json_reply(create_account(s, args)); } };
    });
    plain_task("registration_mode", [&s] { return registration_mode(s); });

    add_task("sync_push_token", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        auto token = TRY_ARG(call.args.required<std::string>("token"));
        return Start { [&s, token] { return json_reply(sync_push_token(s, token)); } };
    });
    add_task("revoke_push_token", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        auto token = TRY_ARG(call.args.required<std::string>("token"));
        return Start { [&s, token] { return json_reply(revoke_push_token(s, token)); } };
    });

    // Only collects the arguments; rest_request itself checks the method and decides between a
    // service path and an absolute URL.
    add_task("request", [&s](CommandCall const& call) -> Result<Start, CommandJson> {
        RestRequestArgs args;
        args.method = TRY_ARG(call.args.required<std::string>("method"));
        args.path = TRY_ARG(call.args.required<std::string>("path"));
        args.body = TRY(byte_array(call.args, "body"));
        // Decides how a service-path body is sent: without a content type the bytes must be JSON
        // and are parsed and written out again, with one they are streamed as they are. For an
        // absolute URL it only sets the header.
        args.content_type = TRY_ARG(call.args.optional<std::string>("contentType"));
        args.unauthenticated = TRY_ARG(call.args.optional<bool>("unauthenticated")).value_or(false);
        // Matters only for a service-path body that has a content type; JSON bodies and absolute
        // URLs do not consult it.
        args.is_signed = TRY_ARG(call.args.optional<bool>("signed")).value_or(false);
        ProgressSink progress;
        // Both the lookup function and the channel it returns may be missing. In either case
        // progress stays an empty function, which rest_request tests before calling. The channel
        // is copied into the sink so that it can report after the call is gone.
        if (call.channel) {
            if (auto channel = call.channel("onProgress"))
                progress = [channel = *channel](nlohmann::json record) { channel.send(std::move(record)); };
        }
        return Start { [&s, args, progress] { return rest_reply(rest_request(s, args, progress)); } };
    });

    // The credentials are read again on each call, not once at registration.
    plain_task("music_token", [&s] { return music_token(s, built_in_music_credentials()); });

    // Registers a handler as it is, with no prepare step around it, so these handlers check their
    // own arguments.
    auto add_direct = [&](std::string_view name, AsyncCommand command) {
        if (!registry.add_async(name, std::move(command)))
            refused.emplace_back(name);
    };
    // The connect call is made inside the handler, so its outcome is already known when the task
    // is created.
    add_direct("ws_connect", [&s](CommandCall) { return ready(null_outcome(ws_connect(s.app()))); });
    add_direct("ws_send", [&s](CommandCall call) -> Task<CommandReply> {
        // Checked by hand because the handler returns a Task and TRY_ARG would return a Result.
        // The same holds for the other direct commands with arguments.
        auto payload = call.args.required<std::string>("payload");
        if (!payload)
            return ready(fail(argument_error(std::move(payload).error())));
        return ready(null_outcome(ws_send(s.app(), *payload)));
    });
    add_direct("ws_status", [&s](CommandCall) {
        // The test asks whether the status could be read at all; the status itself, whatever it
        // says, is a successful answer.
        auto up = ws_status(s.app());
        if (!up)
            return ready(fail(error_value(up.error())));
        return ready(CommandAnswer { CommandJson(*up) });
    });
    add_direct("ws_reconnect", [&s](CommandCall) { return reconnect_command(s); });
    add_direct("set_app_active", [&s](CommandCall call) -> Task<CommandReply> {
        auto active = call.args.required<bool>("active");
        if (!active)
            return ready(fail(argument_error(std::move(active).error())));
        return set_app_active_command(s, *active);
    });
    add_direct("fetch_external", [&s](CommandCall call) -> Task<CommandReply> {
        auto url = call.args.required<std::string>("url");
        if (!url)
            return ready(fail(argument_error(std::move(url).error())));
        // The outer result fails on a bad argument, while the optional inside it is empty when no
        // range was given, and that empty value is passed on.
        auto range = call.args.optional<std::string>("range");
        if (!range)
            return ready(fail(argument_error(std::move(range).error())));
        return fetch_external_command(s, std::move(*url), std::move(*range));
    });
    return refused;
}

}
