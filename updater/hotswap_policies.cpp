/*
 * Turns policies and version metadata into plain decisions, touching neither disk nor shared
 * state, so the callers must carry them out.
 */
#include "updater/hotswap_policies.h"

namespace tovix::updater {

CacheDecision binary_cache_decision(BinaryCachePolicy policy, SemVer const& binary_version, HotswapMeta const& meta,
    std::optional<SemVer> const& installed_with_binary)
{
    // KeepCompatible and NeverDiscard both end here; neither discards anything through this
    // function.
    if (policy != BinaryCachePolicy::DiscardOnUpgrade)
        return CacheDecision::Keep;
    if (installed_with_binary)
        return binary_version > *installed_with_binary ? CacheDecision::Discard : CacheDecision::Keep;
    // Without an installing version the bundle's minimum stands in: binary 1.3.0 with minimum
    // 1.2.0 discards, 1.2.0 keeps.
    auto minimum = SemVer::parse(meta.min_binary_version);
    if (!minimum)
        return CacheDecision::Keep;
    return binary_version > *minimum ? CacheDecision::Discard : CacheDecision::Keep;
}

ConfirmationDecision confirmation_decision(ConfirmationPolicy const& policy, HotswapMeta const& meta)
{
    if (policy.kind == ConfirmationPolicy::Kind::SingleLaunch)
        return ConfirmationDecision::RollBack;
    // With a maximum of 2, stored counts 0 and 1 keep the version and count 2 rolls it back. A
    // maximum of 0 allows no unconfirmed launch.
    if (policy.max_unconfirmed_launches == 0 || meta.unconfirmed_launch_count >= policy.max_unconfirmed_launches)
        return ConfirmationDecision::RollBack;
    return ConfirmationDecision::Keep;
}

std::optional<std::uint64_t> rollback_target(RollbackPolicy policy, std::optional<std::uint64_t> abandoned_sequence,
    std::vector<HotswapMeta> const& candidates)
{
    if (candidates.empty())
        return std::nullopt;
    switch (policy) {
    case RollbackPolicy::LatestConfirmed:
        return candidates.front().sequence;
    case RollbackPolicy::ImmediatePreviousConfirmed:
        if (!abandoned_sequence)
            return std::nullopt;
        // The first lower sequence is the nearest one only because candidates fall: for 9, 7, 4
        // and abandoned 7 this gives 4, where LatestConfirmed gives 9.
        for (auto const& meta : candidates) {
            if (meta.sequence < *abandoned_sequence)
                return meta.sequence;
        }
        return std::nullopt;
    case RollbackPolicy::EmbeddedOnly:
        return std::nullopt;
    }
    return std::nullopt;
}

}
