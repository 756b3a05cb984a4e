// The page channel as the test sees it: every message a command sends is
// kept in order.

#include "src/api/tests/service_fixture.h"

#include <mutex>

namespace tovix::session::test {

namespace {

class RecordingChannel final : public framework::detail::ChannelTarget {
public:
    explicit RecordingChannel(std::shared_ptr<std::vector<nlohmann::json>> messages)
        : m_messages(std::move(messages))
    {
    }
    void send(framework::Json message) override
    {
        std::lock_guard lock(m_mutex);
        m_messages->push_back(std::move(message));
    }
    std::uint64_t id() const override { return 1; }

private:
    std::mutex m_mutex;
    std::shared_ptr<std::vector<nlohmann::json>> m_messages;
};

}

framework::ChannelSender recording_channel(std::shared_ptr<std::vector<nlohmann::json>> messages)
{
    return framework::ChannelSender(std::make_shared<RecordingChannel>(std::move(messages)));
}

}
