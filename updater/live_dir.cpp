/*
 * Replaces the served directory under the exclusive lock, waiting for running readers.
 */
#include "updater/live_dir.h"

namespace tovix::updater {

bool LiveDir::write(std::optional<std::filesystem::path> directory)
{
    std::unique_lock lock(m_mutex);
    if (m_poisoned.load())
        return false;
    m_directory = std::move(directory);
    return true;
}

}
