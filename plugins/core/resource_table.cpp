/*
 * Hands out numbers for objects a page holds and drops them again. The counter and the map share
 * one mutex, and each entry remembers its page, so entries leave one at a time through the "close"
 * command or together when their page goes. Both ways move the shared pointer out under the lock
 * and let go of it afterwards.
 */
#include "plugins/core/resource_table.h"

#include "plugins/core/args.h"

#include <vector>

namespace tovix::plugins {

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource, std::string page)
{
    std::lock_guard lock(m_mutex);
    auto rid = m_next++;
    m_resources.emplace(rid, Entry { std::move(resource), std::move(page) });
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
        closing = std::move(it->second.resource);
        m_resources.erase(it);
    }
    // Released outside the lock: closing a file may take a while.
    return {};
}

void ResourceTable::close_page(std::string_view page)
{
    std::vector<std::shared_ptr<Resource>> closing;
    {
        std::lock_guard lock(m_mutex);
        for (auto it = m_resources.begin(); it != m_resources.end();) {
            if (it->second.page == page) {
                closing.push_back(std::move(it->second.resource));
                it = m_resources.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock, as in close(); a transfer still running holds its
    // request until it stops.
    for (auto const& resource : closing)
        resource->abandon();
}

// One message serves both a number that is not in the table and, through get(), a number whose
// object is of another type.
Error ResourceTable::bad_resource(std::uint64_t rid)
{
    return Error::not_found("bad resource id " + std::to_string(rid));
}

CommandResult ResourcesPlugin::handle(Call const& call)
{
    if (call.command != "close")
        return fail(command_not_found(call.command));
    auto rid = TRY(unsigned_arg(call.args, "rid"));
    // A second close of the same number fails here, since the first one erased the entry.
    TRY(m_table.close(rid));
    return Answer(Json(nullptr));
}

}
