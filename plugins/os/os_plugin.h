#pragma once

// The page's operating-system plugin ("os"): platform facts.
//   platform, os_type -> "linux"; family -> "unix"; exe_extension -> "";
//   arch -> the machine ("x86_64", "aarch64"); version -> the kernel release;
//   locale -> the user's language as a BCP 47 tag, or null.

#include "plugins/core/plugin.h"

#include <optional>

namespace tovix::plugins {

class OsPlugin final : public SyncPlugin {
public:
    using Environment = std::function<std::optional<std::string>(char const*)>;
    // Reads the process environment unless told otherwise.
    explicit OsPlugin(Environment environment = {});

    std::string_view name() const override { return "os"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    Environment m_environment;
};

// "de_DE.UTF-8@euro" -> "de-DE"; "C", "POSIX" and empty -> none.
std::optional<std::string> bcp47_from_posix_locale(std::string_view locale);

}
