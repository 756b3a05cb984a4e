#include "src/signin/provider_commands.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when it
// inlines one task into another in the same file, and warns about a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "src/signin/provider_exchange.h"
#include "src/signin/provider_records.h"
#include "src/state/app_error_from_api.h"
#include "tovix-api/src/client/device_info.h"
#include "tovix-api/src/rest/text.h"

namespace tovix::signin {

namespace {

using JsonAnswer = Result<nlohmann::ordered_json, AppError>;

AppError not_initialized() { return AppError::plain(AppError::Kind::NotInitialized); }

std::string trimmed(std::string_view text) { return std::string(api::trim_unicode(text)); }

// What finishing a sign-in works with.
struct Finishing {
    api::ApiClient client;
    PendingCopy attempt;
};

// The client and the pending attempt, once the installation has its new
// identity: every finished sign-in starts one.
Task<Result<Finishing, AppError>> start_finishing(ProviderSessionHost& host, GoogleAuth const& auth)
{
    auto client = host.client();
    if (!client)
        co_return fail(not_initialized());
    auto attempt = auth.get_pending_sign_in();
    if (!attempt)
        co_return fail(no_pending_sign_in_error());
    auto replaced = co_await client->replace_device_info(api::default_device_info());
    if (!replaced)
        co_return fail(app_error_from_api(replaced.error()));
    co_return Finishing { std::move(*client), std::move(*attempt) };
}

// A command's body, started with the arguments read from the call, or the
// text of the argument error. The arguments are read outside any coroutine:
// GCC 12 mishandles some temporaries in coroutine bodies.
using Started = Result<Task<JsonAnswer>, std::string>;

// Awaits the started body: an argument error rejects the call with its text,
// the body's error with the page's error value.
Task<CommandReply> reply_when_done(Started started)
{
    if (!started)
        co_return fail(CommandJson(std::move(started).error()));
    auto answer = co_await std::move(*started);
    if (!answer)
        co_return fail(error_value(answer.error()));
    co_return CommandAnswer { CommandJson(std::move(*answer)) };
}

}

Task<JsonAnswer> google_sign_in_available(ProviderSessionHost& host, std::optional<std::string> provider_text)
{
    auto provider = parse_provider(provider_text);
    if (!provider)
        co_return fail(provider.error());
    auto client = host.client();
    if (!client)
        co_return fail(not_initialized());
    auto config = co_await fetch_public_config(std::move(*client));
    if (!config)
        co_return nlohmann::ordered_json(false);
    co_return nlohmann::ordered_json(*provider == SignInProvider::Apple ? config->sign_in.apple : config->sign_in.google);
}

Task<JsonAnswer> google_sign_in(ProviderSessionHost& host, GoogleAuth& auth, std::string code)
{
    CO_TRY(auto finishing, co_await start_finishing(host, auth));
    auto& client = finishing.client;
    auto outcome = co_await provider_sign_in(client, finishing.attempt.provider, trimmed(code), finishing.attempt.verifier);
    if (!outcome)
        co_return fail(host.to_app_error(outcome.error(), client));
    // The attempt stays: creating the account needs its verifier.
    if (auto* required = std::get_if<AccountRequired>(&*outcome))
        co_return account_required_answer(required->email);
    auto& login = std::get<api::LoginResult>(*outcome);
    auth.set_pending_sign_in(std::nullopt);
    co_await host.delete_signing_key(login.profile_id);
    co_await host.persist_current_session(client);
    co_return signed_in_answer(host.login_result(client, login));
}

Task<JsonAnswer> google_create_account(ProviderSessionHost& host, GoogleAuth& auth, ProviderAccountArgs args)
{
    CO_TRY(auto finishing, co_await start_finishing(host, auth));
    auto& client = finishing.client;
    auto birthday = format_birthday(args.birthday_ms);
    if (!birthday)
        co_return fail(birthday.error());
    ProviderRegistration body { trimmed(args.code), finishing.attempt.verifier, std::move(*birthday), api::optional_trimmed(args.invite_code), api::optional_trimmed(args.push_token) };
    auto login = co_await provider_register(client, finishing.attempt.provider, std::move(body));
    if (!login)
        co_return fail(host.to_app_error(login.error(), client));
    auth.set_pending_sign_in(std::nullopt);
    co_await host.persist_current_session(client);
    co_return host.login_result(client, *login);
}

std::vector<std::string> add_provider_sign_in_commands(CommandRegistry& registry, std::shared_ptr<GoogleAuth> auth, std::shared_ptr<ProviderSessionHost> host)
{
    std::vector<std::string> refused;
    auto add = [&](std::string_view name, std::function<Started(CommandArgs const&)> start) {
        if (!registry.add_async(name, [start = std::move(start)](CommandCall call) { return reply_when_done(start(call.args)); }))
            refused.emplace_back(name);
    };
    add("google_sign_in_available", [host](CommandArgs const& args) -> Started {
        auto provider = TRY(args.optional<std::string>("provider"));
        return google_sign_in_available(*host, std::move(provider));
    });
    add("google_sign_in", [host, auth](CommandArgs const& args) -> Started {
        auto code = TRY(args.required<std::string>("code"));
        return google_sign_in(*host, *auth, std::move(code));
    });
    add("google_create_account", [host, auth](CommandArgs const& args) -> Started {
        ProviderAccountArgs read;
        read.code = TRY(args.required<std::string>("code"));
        read.birthday_ms = TRY(args.required<std::int64_t>("birthday"));
        read.push_token = TRY(args.optional<std::string>("pushToken"));
        read.invite_code = TRY(args.optional<std::string>("inviteCode"));
        return google_create_account(*host, *auth, std::move(read));
    });
    return refused;
}

}
