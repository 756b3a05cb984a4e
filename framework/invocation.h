#pragma once

// One command call from a page, and the one-shot answer to it.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovix::framework {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;
// For answers whose members keep the order they were written in.
using OrderedJson = nlohmann::ordered_json;

namespace detail {

// Where a responder's answer goes. The bridge's sink evaluates it in the
// calling view; tests and other callers may supply their own. Exactly one of
// the four is called, once.
class AnswerSink {
public:
    virtual ~AnswerSink() = default;
    virtual void resolve(Json value) = 0;
    virtual void resolve_ordered(OrderedJson value) { resolve(Json(std::move(value))); }
    virtual void resolve_bytes(Bytes bytes) = 0;
    virtual void reject(Json error) = 0;
    // The responder was destroyed without an answer.
    virtual void dropped() = 0;
};

// Where a channel's messages go; `send` is called from any thread.
class ChannelTarget {
public:
    virtual ~ChannelTarget() = default;
    virtual void send(Json message) = 0;
    virtual std::uint64_t id() const = 0;
};

}

// Where a page that called a command was loaded from.
enum class CallOrigin {
    // The program's own pages (the app scheme's origin), top frame.
    Local,
    // Anything else that still reached the bridge.
    Remote,
};

// Answers one call exactly once, from any thread; the answer is handed to the
// main thread and evaluated in the calling view. Consumed by answering; a
// responder destroyed unanswered rejects with the bridge's "dropped" error.
class Responder {
public:
    explicit Responder(std::shared_ptr<detail::AnswerSink> sink);
    Responder(Responder&&) noexcept;
    Responder& operator=(Responder&&) noexcept;
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;
    ~Responder();

    void resolve(Json value) &&;
    // Resolves with `value` keeping its members in the order written.
    void resolve_ordered(OrderedJson value) &&;
    void resolve_bytes(Bytes bytes) &&;
    // `error` reaches the page's rejection as it is (an object or a string).
    void reject(Json error) &&;

    bool answered() const { return !m_sink; }

private:
    std::shared_ptr<detail::AnswerSink> m_sink;
};

// Sends messages on a page channel ("__CHANNEL__:N") of one view. Copyable;
// `send` works from any thread and the page receives the messages in the
// order they were sent.
class ChannelSender {
public:
    explicit ChannelSender(std::shared_ptr<detail::ChannelTarget> target);
    void send(Json message) const;
    std::uint64_t id() const;

private:
    std::shared_ptr<detail::ChannelTarget> m_target;
};

// The call as a command handler receives it. For a plugin the command is the
// part after "plugin:NAME|"; `full_command` keeps what the page sent.
struct Invocation {
    std::string command;
    std::string full_command;
    // Keyed arguments (an object), or the raw bytes the page sent as the body.
    std::variant<Json, Bytes> body { Json::object() };
    std::string webview_label;
    CallOrigin origin { CallOrigin::Local };
    Responder responder;
    // The call as the page posted it, for a handler that must judge the
    // page's own text: `body` is a map, in which a repeated key is already
    // gone. It holds the page load's key: never log or pass it on. Null for
    // calls that did not come through the bridge.
    std::shared_ptr<std::string const> call_text;

    Json const& args() const;
    bool has_raw_body() const { return std::holds_alternative<Bytes>(body); }

    // The argument `key` ("__CHANNEL__:N", at the top level of the
    // arguments) as a sender bound to the calling view; none when the value
    // is missing or not a channel reference.
    std::optional<ChannelSender> channel(std::string_view key) const;

    // Rejects with "Command <command> not found": a plugin names the command
    // without its "plugin:NAME|" prefix.
    void reject_not_found() &&;

    // Set by the bridge: opens channel N of the calling view.
    std::function<ChannelSender(std::uint64_t)> open_channel;
};

// "__CHANNEL__:N" → N; none for anything else.
std::optional<std::uint64_t> parse_channel_reference(std::string_view text);

}
