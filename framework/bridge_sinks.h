#pragma once

// The bridge's ends of a responder and of a channel sender: they turn answers
// and messages into scripts for the calling view's current document.

#include "framework/invocation.h"

#include <atomic>
#include <memory>
#include <string>

namespace tovix::framework::detail {

class AppCore;

class BridgeAnswerSink final : public AnswerSink {
public:
    BridgeAnswerSink(std::weak_ptr<AppCore> core, std::string label, std::uint64_t generation, std::uint64_t id, std::string cmd);

    void resolve(Json value) override;
    void resolve_ordered(OrderedJson value) override;
    void resolve_bytes(Bytes bytes) override;
    void reject(Json error) override;
    void dropped() override;

private:
    void send(Json const& message);

    std::weak_ptr<AppCore> m_core;
    std::string m_label;
    std::uint64_t m_generation;
    std::uint64_t m_id;
    std::string m_cmd;
};

class BridgeChannel final : public ChannelTarget {
public:
    BridgeChannel(std::weak_ptr<AppCore> core, std::string label, std::uint64_t generation, std::uint64_t id);

    void send(Json message) override;
    std::uint64_t id() const override { return m_id; }

private:
    std::weak_ptr<AppCore> m_core;
    std::string m_label;
    std::uint64_t m_generation;
    std::uint64_t m_id;
    std::atomic<std::uint64_t> m_next_index { 0 };
};

}
