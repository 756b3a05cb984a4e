/*
 * Turns answers and channel messages into scripts and hands them to the AppCore, with the label
 * and generation that say which document they are for. The core is held weakly, so a sink kept by
 * a slow handler does not keep it alive; once the core is gone, answers and messages are
 * discarded.
 */
#include "framework/bridge_sinks.h"

#include "framework/app_core.h"
#include "framework/bridge_protocol.h"

namespace tovix::framework::detail {

BridgeAnswerSink::BridgeAnswerSink(std::weak_ptr<AppCore> core, std::string label, std::uint64_t generation, std::uint64_t id, std::string cmd)
    : m_core(std::move(core))
    , m_label(std::move(label))
    , m_generation(generation)
    , m_id(id)
    , m_cmd(std::move(cmd))
{
}

void BridgeAnswerSink::send(Json const& message)
{
    // The script is written on the answering thread; only the evaluation
    // happens on the main thread.
    if (auto core = m_core.lock())
        core->deliver(m_label, m_generation, receive_script(message));
}

void BridgeAnswerSink::resolve(Json value)
{
    send(ok_message(m_id, std::move(value)));
}

void BridgeAnswerSink::resolve_ordered(OrderedJson value)
{
    // Does not go through send(), whose Json parameter would lose the member order.
    if (auto core = m_core.lock())
        core->deliver(m_label, m_generation, receive_script(ordered_ok_message(m_id, std::move(value))));
}

void BridgeAnswerSink::resolve_bytes(Bytes bytes)
{
    auto core = m_core.lock();
    if (!core)
        return;
    if (bytes.size() <= s_inline_bytes_limit) {
        core->deliver(m_label, m_generation, receive_script(inline_bytes_message(m_id, bytes)));
        return;
    }
    // Bytes over the limit are stashed first, so that the URL exists before the page is told of
    // it.
    std::string const url = core->stash_pickup(m_label, m_generation, std::move(bytes));
    core->deliver(m_label, m_generation, receive_script(pickup_bytes_message(m_id, url)));
}

void BridgeAnswerSink::reject(Json error)
{
    send(error_message(m_id, std::move(error)));
}

void BridgeAnswerSink::dropped()
{
    send(error_message(m_id, dropped_error(m_cmd)));
}

BridgeChannel::BridgeChannel(std::weak_ptr<AppCore> core, std::string label, std::uint64_t generation, std::uint64_t id)
    : m_core(std::move(core))
    , m_label(std::move(label))
    , m_generation(generation)
    , m_id(id)
{
}

void BridgeChannel::send(Json message)
{
    auto core = m_core.lock();
    if (!core)
        return;
    // Numbers start at 0 and are taken atomically. Two threads may reach deliver in the opposite
    // order, but the index still shows which message was numbered first.
    std::uint64_t const index = m_next_index.fetch_add(1);
    core->deliver(m_label, m_generation, receive_script(channel_message(m_id, index, std::move(message))));
}

}
