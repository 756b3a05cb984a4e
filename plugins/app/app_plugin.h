#pragma once

// The page's application plugin ("app"): who the program is.
//   version, name, identifier, framework_version -> text; bundle_type -> text
//   or null; supports_multiple_windows -> false.

#include "plugins/core/plugin.h"

#include <optional>

namespace tovix::plugins {

struct AppInfo {
    std::string name;
    std::string identifier;
    std::string version;
    std::string framework_version;
    std::optional<std::string> bundle_type;
};

class AppPlugin final : public SyncPlugin {
public:
    explicit AppPlugin(AppInfo info)
        : m_info(std::move(info))
    {
    }
    std::string_view name() const override { return "app"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    AppInfo m_info;
};

}
