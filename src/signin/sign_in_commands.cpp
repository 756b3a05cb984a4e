/*
 * Starts and cancels a browser sign-in and reports its return to the pages. Beginning one makes a
 * verifier, tries to open the loopback listener, records the attempt in `GoogleAuth` and only then
 * opens the browser. The listener task later passes its callback to `emit_google_result`, which
 * sends the event through the host.
 */
#include "src/signin/sign_in_commands.h"

#include "src/signin/pkce.h"
#include "src/signin/redirect_listener.h"

namespace tovix::signin {

void emit_google_result(GoogleAuth const& auth, SignInHost& host, SignInCallback const& callback)
{
    auto provider = parse_provider(callback.provider);
    if (!provider)
        return;
    // The payload is built inside the lambda, so this happens only if `deliver_if_pending` calls
    // it.
    auth.deliver_if_pending(*provider, [&] { host.emit("auth:google", callback.to_json()); });
}

Task<Result<nlohmann::json, AppError>> google_sign_in_begin(SignInServices services, std::optional<std::string> provider_text)
{
    auto provider = parse_provider(provider_text);
    if (!provider)
        co_return fail(provider.error());
    auto verifier = new_code_verifier();
    if (!verifier)
        co_return fail(AppError::http("cannot start the sign-in: " + verifier.error().message()));

    // Without a listener the attempt still goes on: the service then keeps
    // the browser on its own pages.
    std::optional<std::uint16_t> port;
    TaskHandle<void> listener_task;
    if (auto listener = RedirectListener::open(services.runtime)) {
        port = (*listener)->port();
        // The task may wait for the whole return limit and its handle is stored in `auth`, so weak
        // pointers keep it from holding either object alive. If one is gone, the callback is
        // dropped.
        std::weak_ptr<GoogleAuth> auth = services.auth;
        std::weak_ptr<SignInHost> host = services.host;
        listener_task = services.runtime.spawn(google_redirect_task(std::move(*listener), services.runtime, [auth, host](SignInCallback callback) {
            auto live_auth = auth.lock();
            auto live_host = host.lock();
            if (live_auth && live_host)
                emit_google_result(*live_auth, *live_host, callback);
        }));
    }

    // Must come before the verifier is moved away below; the URL carries only the challenge made
    // from it.
    auto url = provider_start_url(services.host->api_origin(), *provider, code_challenge(*verifier), port, services.host->api_language_tag());
    // Recorded before the browser opens, so its return always finds the attempt.
    services.auth->set_pending_sign_in(PendingSignIn { std::move(*verifier), *provider, std::move(listener_task) });

    auto opened = co_await services.host->open_in_browser(std::move(url));
    if (!opened) {
        // The attempt is already recorded, so a failed opening has to take it back.
        services.auth->set_pending_sign_in(std::nullopt);
        co_return fail(AppError::connect("failed to open the browser: " + opened.error()));
    }
    // Null means only that the browser was opened; the outcome arrives later as "auth:google".
    co_return nlohmann::json(nullptr);
}

Result<nlohmann::json, AppError> google_sign_in_cancel(GoogleAuth& auth)
{
    auth.set_pending_sign_in(std::nullopt);
    return nlohmann::json(nullptr);
}

void add_sign_in_commands(CommandRegistry& registry, SignInServices services)
{
    registry.add_async("google_sign_in_begin", [services](CommandCall call) -> Task<CommandReply> {
        // The outer result tells whether the argument could be read, the inner optional whether
        // one was given.
        auto provider = call.args.optional<std::string>("provider");
        if (!provider)
            co_return fail(CommandJson(provider.error()));
        auto answer = co_await google_sign_in_begin(services, *provider);
        if (!answer)
            co_return fail(error_value(answer.error()));
        co_return CommandAnswer { CommandJson(std::move(*answer)) };
    });
    registry.add_async("google_sign_in_cancel", [auth = services.auth](CommandCall) -> Task<CommandReply> {
        google_sign_in_cancel(*auth);
        co_return CommandAnswer { CommandJson(nullptr) };
    });
}

}
