#pragma once

#include "plugins/core/base_directory.h"
#include "plugins/core/plugin.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

namespace tovix::plugins::testing {

// A fresh directory under the system temporary folder, removed afterwards.
class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "tovix-plugins-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        if (!made)
            std::abort();
        m_path = made;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    std::filesystem::path const& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

// Calls a plugin and waits for its one answer.
inline CommandResult call(Plugin& plugin, std::string command, Json args = Json::object(), Bytes body = {})
{
    std::promise<CommandResult> answer;
    auto future = answer.get_future();
    plugin.invoke(Call { std::move(command), std::move(args), std::move(body) },
        [&answer](CommandResult result) { answer.set_value(std::move(result)); });
    return future.get();
}

inline Json json_of(CommandResult const& result)
{
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    if (!result || !std::holds_alternative<Json>(*result))
        return Json("<no json answer>");
    return std::get<Json>(*result);
}

inline std::string error_of(CommandResult const& result)
{
    EXPECT_FALSE(result.has_value());
    return result ? std::string("<no error>") : result.error().message();
}

inline std::string read_text(std::filesystem::path const& file)
{
    std::ifstream in(file, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), {} };
}

inline void write_text(std::filesystem::path const& file, std::string_view text)
{
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

}
