/*
 * Keeps the promise of one answer per call, and reads channels and arguments out of an invocation.
 * A Responder counts as answered once its sink pointer is gone: each way of answering takes the
 * pointer out first, and a responder destroyed or overwritten with the pointer still in place
 * reports the call as dropped.
 */
#include "framework/invocation.h"

#include "framework/command_texts.h"

#include <charconv>
#include <utility>

namespace tovix::framework {

Responder::Responder(std::shared_ptr<detail::AnswerSink> sink)
    : m_sink(std::move(sink))
{
}

Responder::Responder(Responder&& other) noexcept
    : m_sink(std::exchange(other.m_sink, nullptr))
{
}

Responder& Responder::operator=(Responder&& other) noexcept
{
    if (this != &other) {
        // The call held until now would otherwise be left without an answer.
        if (auto previous = std::exchange(m_sink, nullptr))
            previous->dropped();
        m_sink = std::exchange(other.m_sink, nullptr);
    }
    return *this;
}

Responder::~Responder()
{
    if (auto sink = std::exchange(m_sink, nullptr))
        sink->dropped();
}

void Responder::resolve(Json value) &&
{
    // The sink is taken out before it is called, so a second answer finds null and does nothing,
    // and the destructor will not report a drop.
    if (auto sink = std::exchange(m_sink, nullptr))
        sink->resolve(std::move(value));
}

void Responder::resolve_ordered(OrderedJson value) &&
{
    if (auto sink = std::exchange(m_sink, nullptr))
        sink->resolve_ordered(std::move(value));
}

void Responder::resolve_bytes(Bytes bytes) &&
{
    if (auto sink = std::exchange(m_sink, nullptr))
        sink->resolve_bytes(std::move(bytes));
}

void Responder::reject(Json error) &&
{
    if (auto sink = std::exchange(m_sink, nullptr))
        sink->reject(std::move(error));
}

ChannelSender::ChannelSender(std::shared_ptr<detail::ChannelTarget> target)
    : m_target(std::move(target))
{
}

void ChannelSender::send(Json message) const
{
    if (m_target)
        m_target->send(std::move(message));
}

std::uint64_t ChannelSender::id() const
{
    // Zero means no target; parse_channel_reference does not yield 0, so it cannot be confused
    // with a parsed channel.
    return m_target ? m_target->id() : 0;
}

Json const& Invocation::args() const
{
    // Static because a reference is returned; a call with a raw byte body reads as having no
    // arguments.
    static Json const empty = Json::object();
    if (auto const* json = std::get_if<Json>(&body))
        return *json;
    return empty;
}

std::optional<ChannelSender> Invocation::channel(std::string_view key) const
{
    Json const& arguments = args();
    // Calling an empty std::function would throw, so an invocation without open_channel has no
    // channels.
    if (!arguments.is_object() || !open_channel)
        return std::nullopt;
    auto found = arguments.find(key);
    if (found == arguments.end() || !found->is_string())
        return std::nullopt;
    auto id = parse_channel_reference(found->get_ref<std::string const&>());
    if (!id)
        return std::nullopt;
    return open_channel(*id);
}

void Invocation::reject_not_found() &&
{
    std::move(responder).reject(not_found_error(command));
}

std::optional<std::uint64_t> parse_channel_reference(std::string_view text)
{
    constexpr std::string_view prefix = "__CHANNEL__:";
    if (!text.starts_with(prefix))
        return std::nullopt;
    text.remove_prefix(prefix.size());
    // Digits only: no sign, no space, no leading zero.
    if (text.empty() || text.front() == '0' || text.size() > 20)
        return std::nullopt;
    // Twenty digits are the length of the largest 64-bit value, and from_chars reports those that
    // overflow. It stops at the first non-digit, so "12x" fails the end test while "12" gives 12.
    std::uint64_t id = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return id;
}

}
