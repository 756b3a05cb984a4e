/*
 * Decides at start whether the installed bundle may be served, and carries out the rollback when
 * it may not. The start check follows the pointer file to a version directory, tests its metadata
 * against the binary, then applies the cache and confirmation policies in that order. A rollback
 * removes the pointer first and writes a new one only for a usable target, so a failure after that
 * removal leaves the embedded assets. The disk holds all state between starts: pointer,
 * directories and launch counts.
 */
#include "updater/launch_check.h"

#include "updater/hotswap_log.h"
#include "updater/store_names.h"
#include "updater/version_store.h"

namespace fs = std::filesystem;

namespace tovix::updater {

namespace {

// Gives texts such as "No such file or directory (os error 2)".
std::string describe(std::error_code const& error)
{
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}

std::optional<SemVer> parse_ota_version(std::string_view version)
{
    // For "1.4.0-ota.7" the base is 1.4.0. With no marker, find gives npos and substr keeps the
    // whole text.
    auto marker = version.find("-ota.");
    auto base = SemVer::parse(version.substr(0, marker));
    if (!base)
        return std::nullopt;
    return *base;
}

// "1.4.0-ota.7" is older for binary 1.5.0 but not for 1.4.0. An unparsable version answers false,
// so it is not discarded on this ground.
bool ota_version_base_older(std::string_view version, SemVer const& binary_version)
{
    auto base = parse_ota_version(version);
    return base && *base < binary_version;
}

std::optional<fs::path> startup_check(fs::path const& base_dir, std::string_view binary_version_text,
    LaunchPolicies const& policies)
{
    // A run that was killed may have left an installation or a write half done.
    remove_store_leftovers(base_dir);
    auto directory = resolve_current_pointer(base_dir);
    if (!directory)
        return std::nullopt;

    // The failures from here to the minimum check leave pointer and directory in place, so a later
    // start, for example with a newer binary, can still serve the version.
    auto meta = read_version_meta(*directory);
    if (!meta) {
        log(LogLevel::Warning, "[hotswap] Failed to read metadata from {}. Falling back to embedded.", directory->string());
        return std::nullopt;
    }
    auto minimum = SemVer::parse(meta->min_binary_version);
    if (!minimum) {
        log(LogLevel::Warning, "[hotswap] Invalid semver in min_binary_version '{}': {}. Falling back to embedded.",
            meta->min_binary_version, minimum.error());
        return std::nullopt;
    }
    auto binary_version = SemVer::parse(binary_version_text);
    if (!binary_version) {
        log(LogLevel::Warning, "[hotswap] Invalid semver in binary_version '{}': {}. Falling back to embedded.",
            binary_version_text, binary_version.error());
        return std::nullopt;
    }
    if (*binary_version < *minimum) {
        log(LogLevel::Warning, "[hotswap] Cached v{} requires binary >= {}, current is {}. Falling back to embedded.",
            meta->version, meta->min_binary_version, binary_version_text);
        return std::nullopt;
    }

    // An unparsable installing version counts as absent, which makes the cache decision fall back
    // to the bundle's minimum.
    std::optional<SemVer> installed_with;
    if (meta->installed_with_binary) {
        if (auto parsed = SemVer::parse(*meta->installed_with_binary))
            installed_with = *parsed;
    }
    // An older base version discards the bundle whatever the cache policy says, and even a
    // confirmed one. No earlier version is searched for; this start serves the embedded assets.
    if (ota_version_base_older(meta->version, *binary_version)
        || binary_cache_decision(policies.binary_cache, *binary_version, *meta, installed_with) == CacheDecision::Discard) {
        log(LogLevel::Info, "[hotswap] Binary cache policy discards cached v{} (binary={}, min={}).", meta->version,
            binary_version_text, meta->min_binary_version);
        // The pointer goes before the directory, so an interruption between the two does not leave
        // it naming a half-deleted version.
        std::error_code error;
        fs::remove(base_dir / s_pointer_file_name, error);
        if (error)
            log(LogLevel::Warning, "[hotswap] Failed to remove current pointer: {}", describe(error));
        error.clear();
        fs::remove_all(*directory, error);
        if (error)
            log(LogLevel::Warning, "[hotswap] Failed to remove version dir {}: {}", directory->string(), describe(error));
        return std::nullopt;
    }

    if (meta->confirmed)
        return directory;

    // The stored count covers earlier starts only, since this one is added further down. With a
    // maximum of 2 and a count from 0, two starts are served and the third rolls back.
    if (confirmation_decision(policies.confirmation, *meta) == ConfirmationDecision::RollBack) {
        log(LogLevel::Warning, "[hotswap] v{} was not confirmed (notifyReady not called). Rolling back.", meta->version);
        rollback_version(base_dir, binary_version_text, policies.rollback);
        // The pointer on disk is the authority here, not the returned version. If its removal
        // failed it may still name the abandoned version, which the confirmed test then refuses.
        auto target = resolve_current_pointer(base_dir);
        if (!target)
            return std::nullopt;
        auto target_meta = read_version_meta(*target);
        if (!target_meta || !target_meta->confirmed)
            return std::nullopt;
        return target;
    }

    meta->unconfirmed_launch_count += 1;
    log(LogLevel::Info, "[hotswap] v{} unconfirmed (launch {}), keeping for now.", meta->version,
        meta->unconfirmed_launch_count);
    // The count is stored before the page runs, so a start that crashes is counted too. If the
    // write fails the version is still served, and the next start sees the old count.
    if (auto written = write_version_meta(*directory, *meta); !written)
        log(LogLevel::Error, "[hotswap] Failed to persist unconfirmed launch count for {}: {}", directory->string(),
            written.error().message());
    return directory;
}

std::optional<std::string> rollback_version(fs::path const& base_dir, std::string_view binary_version_text,
    RollbackPolicy policy)
{
    // Without a parsable binary version the compatibility tests on candidates are skipped, and
    // being confirmed is enough.
    std::optional<SemVer> binary_version;
    if (auto parsed = SemVer::parse(binary_version_text))
        binary_version = *parsed;

    auto text = read_store_text(base_dir / s_pointer_file_name);
    if (!text)
        return std::nullopt;
    // The value becomes part of a path that is deleted recursively, so text failing validation
    // ends the rollback before anything is removed.
    auto value = validate_pointer_value(*text);
    if (!value)
        return std::nullopt;
    auto abandoned = parse_version_dir_name(*value);

    std::error_code error;
    fs::remove(base_dir / s_pointer_file_name, error);
    if (error)
        log(LogLevel::Warning, "[hotswap] Failed to remove current pointer during rollback: {}", describe(error));
    auto abandoned_dir = base_dir / *value;
    error.clear();
    if (fs::exists(fs::status(abandoned_dir, error))) {
        fs::remove_all(abandoned_dir, error);
        if (error)
            log(LogLevel::Warning, "[hotswap] Failed to remove broken version dir {}: {}", abandoned_dir.string(),
                describe(error));
    }

    // Listing comes after the deletion, so a removed version cannot be chosen again even if it was
    // confirmed. The listing order is kept, because the target choice relies on falling sequences.
    std::vector<HotswapMeta> candidates;
    for (auto const& version : list_versions(base_dir)) {
        auto meta = read_version_meta(version.path);
        if (!meta || !meta->confirmed)
            continue;
        if (binary_version) {
            // For binary 2.0.0, a minimum of 2.1.0 and a version 1.9.0-ota.4 are both skipped, as
            // the next start would refuse or discard them.
            auto minimum = SemVer::parse(meta->min_binary_version);
            if (!minimum || *minimum > *binary_version || ota_version_base_older(meta->version, *binary_version))
                continue;
        }
        candidates.push_back(std::move(*meta));
    }

    if (auto target = rollback_target(policy, abandoned, candidates)) {
        auto name = version_dir_name(*target);
        // The metadata is read before the pointer is written, so a target that has become
        // unreadable is not activated and the embedded assets remain.
        if (auto target_meta = read_version_meta(base_dir / name)) {
            // The new pointer is written under a temporary name and then renamed, so a failed
            // write does not leave a partial text under the real name.
            if (auto written = write_pointer_temp(base_dir, name); !written) {
                log(LogLevel::Error, "[hotswap] Failed to write rollback pointer for {}: {}", name,
                    written.error().message());
                return std::nullopt;
            }
            if (auto renamed = rename_pointer_temp(base_dir); !renamed) {
                log(LogLevel::Error, "[hotswap] Failed to activate rollback pointer for {}: {}", name,
                    renamed.error().message());
                return std::nullopt;
            }
            log(LogLevel::Info, "[hotswap] Rolled back to {}", name);
            return target_meta->version;
        }
    }
    log(LogLevel::Info, "[hotswap] Rolled back to embedded assets (no valid previous version)");
    return std::nullopt;
}

}
