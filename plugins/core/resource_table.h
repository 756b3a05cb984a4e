#pragma once

// Objects the page holds by number (open files, HTTP requests) until it
// closes them with "plugin:resources|close", or until the page that opened
// them is replaced. Shared by the plugins that hand out such numbers; safe to
// use from any thread.

#include "plugins/core/plugin.h"

#include <map>
#include <memory>
#include <mutex>

namespace tovix::plugins {

class Resource {
public:
    virtual ~Resource() = default;
    // The page that held it is gone: work still running for it should stop.
    virtual void abandon() { }
};

class ResourceTable {
public:
    // `page` is the label of the view whose page the resource belongs to.
    std::uint32_t add(std::shared_ptr<Resource> resource, std::string page);

    template<typename T>
    [[nodiscard]] Result<std::shared_ptr<T>> get(std::uint64_t rid) const
    {
        std::lock_guard lock(m_mutex);
        auto it = m_resources.find(rid);
        if (it != m_resources.end()) {
            if (auto typed = std::dynamic_pointer_cast<T>(it->second.resource))
                return typed;
        }
        return fail(bad_resource(rid));
    }

    [[nodiscard]] Result<void> close(std::uint64_t rid);
    // Closes everything the page of view `page` held.
    void close_page(std::string_view page);

    static Error bad_resource(std::uint64_t rid);

private:
    mutable std::mutex m_mutex;
    std::uint32_t m_next { 1 };
    struct Entry {
        std::shared_ptr<Resource> resource;
        std::string page;
    };
    std::map<std::uint64_t, Entry> m_resources;
};

// "resources": close {rid}.
class ResourcesPlugin final : public SyncPlugin {
public:
    explicit ResourcesPlugin(ResourceTable& table)
        : m_table(table)
    {
    }
    std::string_view name() const override { return "resources"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    ResourceTable& m_table;
};

}
