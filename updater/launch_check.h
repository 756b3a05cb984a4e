#pragma once

// Which front end a start serves, and going back from a version that breaks
// the page. The caller holds the version store's lock.

#include "updater/hotswap_policies.h"
#include "updater/semver.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::updater {

struct LaunchPolicies {
    BinaryCachePolicy binary_cache { BinaryCachePolicy::DiscardOnUpgrade };
    ConfirmationPolicy confirmation { ConfirmationPolicy::single_launch() };
    RollbackPolicy rollback { RollbackPolicy::LatestConfirmed };
};

// The SemVer version in front of the first "-ota." of a bundle version (the
// whole text when there is none).
std::optional<SemVer> parse_ota_version(std::string_view version);

// True when the bundle's base version parses and is lower than the binary's.
bool ota_version_base_older(std::string_view version, SemVer const& binary_version);

// Decides once per process which version directory is served, or none for the
// embedded assets. It may count a launch, roll back or discard a version;
// every failure is logged and ends in the embedded assets. It first removes
// what an interrupted run left in the store.
std::optional<std::filesystem::path> startup_check(std::filesystem::path const& base_dir, std::string_view binary_version,
    LaunchPolicies const&);

// Abandons the version `current` names and points at the target the policy
// picks among the confirmed, compatible versions. Gives the version now
// active, or none when the embedded assets are served from now on.
std::optional<std::string> rollback_version(std::filesystem::path const& base_dir, std::string_view binary_version,
    RollbackPolicy);

}
