/*
 * Judges an address as plain text against whole-address globs, without parsing it, so letter case
 * counts: "mailto:*" does not cover "MAILTO:a". Create takes both pattern lists from the call's
 * scopes, and allows serves check, which adds the error text.
 */
#include "config/access/opener_scope.h"

#include "config/access/glob.h"

namespace tovix::access {

OpenerScope OpenerScope::create(CallScopes const& scopes)
{
    OpenerScope scope;
    scope.m_allow = scope_patterns(scopes, "url", ScopeList::Allow);
    scope.m_deny = scope_patterns(scopes, "url", ScopeList::Deny);
    return scope;
}

bool OpenerScope::allows(std::string_view address) const
{
    // Addresses go on to other programs as C strings.
    if (address.find('\0') != std::string_view::npos)
        return false;
    // Denials come first, so one match outweighs any allowed pattern; with no match in either list
    // the address is refused.
    for (auto const& pattern : m_deny) {
        if (text_glob_matches(pattern, address))
            return false;
    }
    for (auto const& pattern : m_allow) {
        if (text_glob_matches(pattern, address))
            return true;
    }
    return false;
}

Result<void, std::string> OpenerScope::check(std::string_view address) const
{
    if (!allows(address))
        return std::unexpected("Not allowed to open url " + std::string(address));
    return {};
}

}
