#pragma once

// A folder of real files for entry points whose reader touches the disk:
// made under the system's temporary folder, removed when the process ends
// normally (a crashed run leaves it for the replay to look at).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tovix::fuzz {

class ScratchTree {
public:
    explicit ScratchTree(std::string_view name)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            std::abort();
        m_root = pattern;
    }
    ~ScratchTree()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_root, ignored);
    }
    ScratchTree(ScratchTree const&) = delete;
    ScratchTree& operator=(ScratchTree const&) = delete;

    std::filesystem::path const& root() const { return m_root; }

    // Writes `text` to root/relative, making the folders on the way.
    void put(std::filesystem::path const& relative, std::string_view text) const
    {
        auto path = m_root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

private:
    std::filesystem::path m_root;
};

}
