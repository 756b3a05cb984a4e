#pragma once

// Process-wide state objects, one per type, registered before the
// application is built and looked up from any thread afterwards.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace tovix::framework {

class StateRegistry {
public:
    // Registers `value` as the `T`; false (and nothing changes) when a `T`
    // is already registered.
    template<typename T>
    bool manage(std::shared_ptr<T> value)
    {
        std::lock_guard lock(m_mutex);
        return m_states.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
    }

    // The registered `T`, or null.
    template<typename T>
    std::shared_ptr<T> try_get() const
    {
        std::lock_guard lock(m_mutex);
        auto found = m_states.find(std::type_index(typeid(T)));
        return found == m_states.end() ? nullptr : std::static_pointer_cast<T>(found->second);
    }

    // The registered `T`; asking for one that was never registered is a
    // programming error and aborts with the type's name.
    template<typename T>
    std::shared_ptr<T> get() const
    {
        auto value = try_get<T>();
        if (!value)
            missing_state(typeid(T).name());
        return value;
    }

private:
    [[noreturn]] static void missing_state(char const* type_name);

    mutable std::mutex m_mutex;
    std::unordered_map<std::type_index, std::shared_ptr<void>> m_states;
};

}
