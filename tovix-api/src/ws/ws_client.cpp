/*
 * Ties the WebSocket task to one client's sign-in state and runtime. The constructor creates the
 * channels, start() moves the task's ends into a single spawned ws_task, and the client keeps the
 * ends for sending and subscribing. ClientSessionPort lets the task ask for a token, profile and
 * address at each attempt instead of holding old ones. send() merely queues, so it works before
 * start() and while disconnected.
 */
#include "tovix-api/src/ws/ws_client.h"

#include "tovix-api/src/client/addresses.h"
#include "tovix-api/src/client/api_client.h"
#include "tovix-api/src/request/send_pipeline.h"

namespace tovix::api {

namespace {

class ClientSessionPort final : public WsSessionPort {
public:
    ClientSessionPort(std::shared_ptr<ApiCore> core, std::shared_ptr<AuthState> auth)
        : m_core(std::move(core))
        , m_auth(std::move(auth))
    {
    }

    // Goes through the refresh step first, so an opening does not start with a token about to
    // expire; a failed refresh becomes the attempt's error.
    Task<ApiResult<std::string>> token_for_opening() override
    {
        auto snapshot = co_await refresh_if_expiring(*m_core, *m_auth);
        if (!snapshot)
            co_return std::unexpected(snapshot.error());
        co_return snapshot->access_token;
    }

    // Also true for a session without a token, for which current_access_token() answers nullopt.
    bool has_session() const override { return m_auth->session().has_value(); }

    std::optional<std::string> current_access_token() const override
    {
        auto session = m_auth->session();
        if (!session || !session->token)
            return std::nullopt;
        return session->token->session_id;
    }

    std::optional<std::string> profile_id() const override
    {
        auto profile = m_auth->session_profile_id();
        // Two layers are flattened: a failed lookup and a session without a profile both give
        // nullopt.
        return profile ? *profile : std::nullopt;
    }

    ApiResult<WsOpenSettings> open_settings(std::string const& access_token) const override
    {
        // Read at each opening, so the address and headers follow the current configuration. The
        // time-outs keep the defaults of WsOpenSettings.
        ExchangeSettings config = m_core->config();
        auto headers = standard_headers(config.device, config.user_agent, "Bearer " + access_token, "[FREE]");
        if (!headers)
            return std::unexpected(headers.error());
        WsOpenSettings settings;
        settings.url = websocket_url_for(config.base_url);
        settings.headers = std::move(*headers);
        return settings;
    }

private:
    std::shared_ptr<ApiCore> m_core;
    std::shared_ptr<AuthState> m_auth;
};

}

WsClient::WsClient(std::shared_ptr<ApiCore> core, std::shared_ptr<AuthState> auth)
    : m_core(std::move(core))
    , m_auth(std::move(auth))
    , m_messages(make_broadcast<WsMessage>(ws_message_capacity).first)
    , m_status_rx(make_watch<bool>(false).second)
    , m_commands(make_channel<WsQueuedFrame>(1).first)
{
    // The initialiser list filled these members with stand-alone ends whose partners are already
    // gone. Here each pair is made once and both halves are kept, so they belong together.
    auto [status_tx, status_rx] = make_watch<bool>(false);
    m_status_tx.emplace(std::move(status_tx));
    m_status_rx = std::move(status_rx);
    auto [commands_tx, commands_rx] = make_channel<WsQueuedFrame>(ws_command_capacity);
    m_commands = std::move(commands_tx);
    m_commands_rx.emplace(std::move(commands_rx));
}

WsClient::~WsClient()
{
    // The task would otherwise outlive the client that started it.
    if (m_task)
        m_task->abort();
}

void WsClient::set_warning_sink(std::function<void(std::string_view)> sink)
{
    std::lock_guard lock(m_mutex);
    m_warn = std::move(sink);
}

void WsClient::start()
{
    // Held for the whole start, so two callers cannot both move the channel ends out. The sink is
    // copied into the task here, so a later one has no effect on it.
    std::lock_guard lock(m_mutex);
    if (m_task)
        return;
    WsTaskStart start {
        .clock = &m_core->runtime().clock(),
        .session = std::make_shared<ClientSessionPort>(m_core, m_auth),
        .session_changes = m_auth->subscribe_session(),
        .activity = m_auth->subscribe_activity(),
        .messages = m_messages,
        .status = std::move(*m_status_tx),
        .commands = std::move(*m_commands_rx),
        .warn = m_warn,
    };
    m_status_tx.reset();
    m_commands_rx.reset();
    m_task.emplace(m_core->runtime().spawn(ws_task(std::move(start))));
}

ApiResult<> WsClient::send(OutgoingFrame frame)
{
    // The profile is taken at queuing time, since another may be signed in when the frame goes
    // out.
    auto profile = m_auth->session_profile_id();
    WsQueuedFrame queued { std::move(frame), profile ? *profile : std::nullopt };
    // Does not wait for room: a full queue is an immediate error and the frame is dropped.
    if (auto sent = m_commands.try_send(std::move(queued)); !sent)
        return std::unexpected(ApiError::http("the WebSocket send queue is full"));
    return {};
}

WsClient& ApiClient::ws() const
{
    // Concurrent first calls must end up with the same WsClient. The returned reference lives as
    // long as m_locale holds it.
    std::lock_guard lock(m_locale->parts_mutex);
    if (!m_locale->ws)
        m_locale->ws = std::make_shared<WsClient>(m_core, m_auth);
    return *m_locale->ws;
}

}
