#include "src/api/session_command_set.h"

#include "src/api/account_commands.h"
#include "src/api/external_fetch.h"
#include "src/api/rest_request.h"
#include "src/api/session_commands.h"
#include "src/api/ws_commands.h"

namespace tovix::session {

namespace {

// Argument errors reject the call with the command layer's plain text.
CommandJson argument_error(std::string text) { return CommandJson(std::move(text)); }

#define TRY_ARG(expression)                                                    \
    __extension__({                                                            \
        auto _arg = (expression);                                              \
        if (!_arg)                                                             \
            return fail(argument_error(std::move(_arg).error()));              \
        std::move(_arg).value();                                               \
    })

using Work = std::function<CommandReply()>;

CommandReply json_outcome(JsonAnswer answer)
{
    if (!answer)
        return fail(error_value(answer.error()));
    return CommandAnswer { std::move(*answer) };
}

// Key-store calls and the client's exchanges block: they run on the
// blocking pool, never on a worker.
Task<CommandReply> run_blocking(RuntimeHandle runtime, Work work)
{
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
    return [&services, prepare = std::move(prepare)](CommandCall call) -> Task<CommandReply> {
        auto work = prepare(call);
        if (!work)
            return [](CommandJson error) -> Task<CommandReply> { co_return fail(std::move(error)); }(std::move(work).error());
        return run_blocking(services.runtime(), std::move(*work));
    };
}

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
        if (!item.is_number_unsigned() && !(item.is_number_integer() && item.get<int64_t>() >= 0))
            return fail(argument_error(args.invalid_args(key, "invalid type: " + describe_json_type(item) + ", expected u8")));
        auto number = item.get<uint64_t>();
        if (number > 255)
            return fail(argument_error(args.invalid_args(key, "invalid value: integer `" + item.dump() + "`, expected u8")));
        bytes.push_back(static_cast<uint8_t>(number));
    }
    return std::optional<std::vector<uint8_t>> { std::move(bytes) };
}

CommandReply null_outcome(Result<void, AppError> done)
{
    if (!done)
        return fail(error_value(done.error()));
    return CommandAnswer { CommandJson(nullptr) };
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

Task<CommandReply> fetch_external_command(SessionServices& services, std::string url, std::optional<std::string> range)
{
    auto fetching = fetch_external(services.app(), std::move(url), std::move(range));
    auto fetched = co_await std::move(fetching);
    if (!fetched)
        co_return fail(error_value(fetched.error()));
    co_return CommandAnswer { std::move(*fetched) };
}

JsonAnswer ordered(Result<nlohmann::json, AppError> answer)
{
    if (!answer)
        return fail(std::move(answer).error());
    return CommandJson::parse(answer->dump());
}

}

std::vector<std::string> add_session_commands(CommandRegistry& registry, SessionServices& services)
{
    std::vector<std::string> refused;
    auto add = [&](std::string_view name, Prepare prepare) {
        if (!registry.add_async(name, blocking_command(services, std::move(prepare))))
            refused.emplace_back(name);
    };
    auto& s = services;
    // Commands without arguments.
    auto plain = [&](std::string_view name, std::function<JsonAnswer()> body) {
        add(name, [body](CommandCall const&) -> Result<Work, CommandJson> { return Work { [body] { return json_outcome(body()); } }; });
    };

    plain("auth_state", [&s] { return JsonAnswer { CommandJson::parse(auth_state(s.host()).dump()) }; });
    plain("account_restriction", [&s] { return JsonAnswer { account_restriction(s.host()) }; });
    plain("logout", [&s] { return ordered(logout(s.host())); });
    add("set_session_email", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        return Work { [&s, email] { return json_outcome(ordered(set_session_email(s.host(), email))); } };
    });

    plain("refresh_token", [&s] { return refresh_token(s); });
    plain("websocket_token", [&s] { return websocket_token(s); });
    plain("accept_ban_agreement", [&s] { return accept_ban_agreement(s); });
    add("change_password", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto current = TRY_ARG(call.args.required<std::string>("currentPassword"));
        auto next = TRY_ARG(call.args.required<std::string>("newPassword"));
        return Work { [&s, current, next] { return json_outcome(change_password(s, current, next)); } };
    });

    add("confirm_email", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto code = TRY_ARG(call.args.required<std::string>("code"));
        return Work { [&s, email, code] { return json_outcome(confirm_email(s, email, code)); } };
    });
    add("forgot_password", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        return Work { [&s, email] { return json_outcome(forgot_password(s, email)); } };
    });
    add("reset_password", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto code = TRY_ARG(call.args.required<std::string>("code"));
        auto password = TRY_ARG(call.args.required<std::string>("password"));
        return Work { [&s, email, code, password] { return json_outcome(reset_password(s, email, code, password)); } };
    });
    add("submit_ban_appeal", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto password = TRY_ARG(call.args.required<std::string>("password"));
        auto description = TRY_ARG(call.args.required<std::string>("description"));
        return Work { [&s, email, password, description] { return json_outcome(submit_ban_appeal(s, email, password, description)); } };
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

    add("login", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto email = TRY_ARG(call.args.required<std::string>("email"));
        auto password = TRY_ARG(call.args.required<std::string>("password"));
        auto keep = TRY_ARG(call.args.optional<bool>("keepDevice")).value_or(false);
        return Work { [&s, email, password, keep] { return json_outcome(login(s, email, password, keep)); } };
    });
    add("create_account", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        RegistrationArgs args;
        args.email = TRY_ARG(call.args.required<std::string>("email"));
        args.password = TRY_ARG(call.args.required<std::string>("password"));
        args.birthday_ms = TRY_ARG(call.args.required<int64_t>("birthday"));
        args.push_token = TRY_ARG(call.args.optional<std::string>("pushToken"));
        args.invite_code = TRY_ARG(call.args.optional<std::string>("inviteCode"));
        return Work { [&s, args] { return json_outcome(create_account(s, args)); } };
    });
    plain("registration_mode", [&s] { return registration_mode(s); });

    add("sync_push_token", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto token = TRY_ARG(call.args.required<std::string>("token"));
        return Work { [&s, token] { return json_outcome(sync_push_token(s, token)); } };
    });
    add("revoke_push_token", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        auto token = TRY_ARG(call.args.required<std::string>("token"));
        return Work { [&s, token] { return json_outcome(revoke_push_token(s, token)); } };
    });

    add("request", [&s](CommandCall const& call) -> Result<Work, CommandJson> {
        RestRequestArgs args;
        args.method = TRY_ARG(call.args.required<std::string>("method"));
        args.path = TRY_ARG(call.args.required<std::string>("path"));
        args.body = TRY(byte_array(call.args, "body"));
        args.content_type = TRY_ARG(call.args.optional<std::string>("contentType"));
        args.unauthenticated = TRY_ARG(call.args.optional<bool>("unauthenticated")).value_or(false);
        args.is_signed = TRY_ARG(call.args.optional<bool>("signed")).value_or(false);
        ProgressSink progress;
        if (call.channel) {
            if (auto channel = call.channel("onProgress"))
                progress = [channel = *channel](nlohmann::json record) { channel.send(std::move(record)); };
        }
        return Work { [&s, args, progress]() -> CommandReply {
            auto answer = rest_request(s, args, progress);
            if (!answer)
                return fail(error_value(answer.error()));
            return CommandAnswer { std::move(*answer) };
        } };
    });

    auto add_direct = [&](std::string_view name, AsyncCommand command) {
        if (!registry.add_async(name, std::move(command)))
            refused.emplace_back(name);
    };
    add_direct("ws_connect", [&s](CommandCall) { return ready(null_outcome(ws_connect(s.app()))); });
    add_direct("ws_send", [&s](CommandCall call) -> Task<CommandReply> {
        auto payload = call.args.required<std::string>("payload");
        if (!payload)
            return ready(fail(argument_error(std::move(payload).error())));
        return ready(null_outcome(ws_send(s.app(), *payload)));
    });
    add_direct("ws_status", [&s](CommandCall) {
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
        auto range = call.args.optional<std::string>("range");
        if (!range)
            return ready(fail(argument_error(std::move(range).error())));
        return fetch_external_command(s, std::move(*url), std::move(*range));
    });
    return refused;
}

}
