// The page channel as the test sees it: every message a command sends is
// kept in order. Stands in for the framework's channel, which these tests
// do not link.

#include "src/api/tests/service_fixture.h"

namespace tovix::framework {

namespace detail {
class ChannelTarget {
public:
    std::shared_ptr<std::vector<Json>> messages;
};
}

ChannelSender::ChannelSender(std::shared_ptr<detail::ChannelTarget> target)
    : m_target(std::move(target))
{
}

void ChannelSender::send(Json message) const { m_target->messages->push_back(std::move(message)); }

std::uint64_t ChannelSender::id() const { return 1; }

}

namespace tovix::session::test {

framework::ChannelSender recording_channel(std::shared_ptr<std::vector<nlohmann::json>> messages)
{
    auto target = std::make_shared<framework::detail::ChannelTarget>();
    target->messages = std::move(messages);
    return framework::ChannelSender(std::move(target));
}

}
