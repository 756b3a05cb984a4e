/*
 * Holds the choices as plain values, so that the start check and a rollback apply the same rules
 * to metadata they have read themselves.
 */
#pragma once

// The three updater policies and the decision rules that apply them.

#include "updater/hotswap_meta.h"
#include "updater/semver.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tovix::updater {

struct ConfirmationPolicy {
    enum class Kind {
        SingleLaunch,
        GracePeriod,
    };
    Kind kind { Kind::SingleLaunch };
    // Only for a grace period.
    std::uint32_t max_unconfirmed_launches { 0 };

    // The maximum stays 0 and is not looked at for this kind.
    static ConfirmationPolicy single_launch() { return {}; }
    static ConfirmationPolicy grace_period(std::uint32_t max) { return { Kind::GracePeriod, max }; }
    bool operator==(ConfirmationPolicy const&) const = default;
};

enum class RollbackPolicy {
    LatestConfirmed,
    // Needs the abandoned sequence; without it there is no target and the embedded assets are
    // used.
    ImmediatePreviousConfirmed,
    EmbeddedOnly,
};

// Governs only the discard after a binary upgrade. The start check refuses a bundle whose minimum
// is above the binary under all three values.
enum class BinaryCachePolicy {
    KeepCompatible,
    DiscardOnUpgrade,
    NeverDiscard,
};

enum class CacheDecision {
    Keep,
    Discard,
};

enum class ConfirmationDecision {
    Keep,
    RollBack,
};

CacheDecision binary_cache_decision(BinaryCachePolicy, SemVer const& binary_version, HotswapMeta const&,
    std::optional<SemVer> const& installed_with_binary);

ConfirmationDecision confirmation_decision(ConfirmationPolicy const&, HotswapMeta const&);

// `candidates` are metas ordered by falling sequence.
std::optional<std::uint64_t> rollback_target(RollbackPolicy, std::optional<std::uint64_t> abandoned_sequence,
    std::vector<HotswapMeta> const& candidates);

}
