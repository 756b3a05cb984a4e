#include "plugins/core/resource_table.h"

#include "plugins/core/args.h"

namespace tovix::plugins {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource)
{
    std::lock_guard lock(m_mutex);
    auto rid = m_next++;
    m_resources.emplace(rid, std::move(resource));
    return rid;
}

Result<void> ResourceTable::close(std::uint64_t rid)
{
    std::shared_ptr<Resource> closing;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_resources.find(rid);
        if (it == m_resources.end())
            return fail(bad_resource(rid));
        closing = std::move(it->second);
        m_resources.erase(it);
    }
    // Released outside the lock: closing a file may take a while.
    return {};
}

Error ResourceTable::bad_resource(std::uint64_t rid)
{
    return Error::not_found("bad resource id " + std::to_string(rid));
}

CommandResult ResourcesPlugin::handle(Call const& call)
{
    if (call.command != "close")
        return fail(command_not_found(call.command));
    auto rid = TRY(unsigned_arg(call.args, "rid"));
    TRY(m_table.close(rid));
    return Answer(Json(nullptr));
}

}
