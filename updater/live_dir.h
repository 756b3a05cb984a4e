#pragma once

// The live-directory cell: the version directory being served, or none for the
// embedded assets. Shared by the updater state (activation and rollback write
// it) and the asset source (every lookup reads it, and keeps the read lock
// while it reads files). Like the state's locks it is poisoned for good when
// an exception unwinds through a holder.

#include <atomic>
#include <exception>
#include <filesystem>
#include <optional>
#include <mutex>
#include <shared_mutex>

namespace tovix::updater {

class LiveDir {
public:
    explicit LiveDir(std::optional<std::filesystem::path> directory = {})
        : m_directory(std::move(directory))
    {
    }

    // Runs `reader` with the directory under the read lock. Answers false, and
    // does not run it, when the cell is poisoned.
    template<typename F>
    bool read(F&& reader) const
    {
        std::shared_lock lock(m_mutex);
        if (m_poisoned.load())
            return false;
        PoisonOnUnwind guard(m_poisoned);
        reader(m_directory);
        return true;
    }

    // Replaces the directory; answers false, leaving it as it was, when the
    // cell is poisoned.
    bool write(std::optional<std::filesystem::path> directory);

    bool is_poisoned() const { return m_poisoned.load(); }

private:
    struct PoisonOnUnwind {
        explicit PoisonOnUnwind(std::atomic<bool>& flag)
            : flag(flag)
            , exceptions(std::uncaught_exceptions())
        {
        }
        ~PoisonOnUnwind()
        {
            if (std::uncaught_exceptions() > exceptions)
                flag.store(true);
        }
        std::atomic<bool>& flag;
        int exceptions;
    };

    mutable std::shared_mutex m_mutex;
    mutable std::atomic<bool> m_poisoned { false };
    std::optional<std::filesystem::path> m_directory;
};

}
