#pragma once

#include "webview/webview_builder.h"
#include "webview/webview_error.h"

#include <chrono>
#include <memory>
#include <libsoup/soup.h>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovix::webview {

enum class CookieSameSite {
    Strict,
    Lax,
    None,
};

struct CookieSession {
    bool operator==(CookieSession const&) const = default;
};
// An instant, and the UTC offset it was written with.
struct CookieDateTime {
    std::chrono::sys_seconds instant;
    std::chrono::seconds utc_offset { 0 };
    bool operator==(CookieDateTime const&) const = default;
};
using CookieExpiry = std::variant<CookieSession, CookieDateTime>;

struct CookieRecord {
    std::string name;
    std::string value;
    // As stored: a leading "." is not passed on to the store.
    std::optional<std::string> domain;
    std::optional<std::string> path;
    std::optional<bool> secure;
    std::optional<bool> http_only;
    std::optional<CookieSameSite> same_site;
    std::optional<CookieExpiry> expires;
    std::optional<std::chrono::seconds> max_age;
    bool operator==(CookieRecord const&) const = default;
};

// The cookie store of a view's website data; each call waits for WebKit's
// answer by running the GTK main loop, so other events are handled meanwhile
// (and may start cookie calls of their own). Main thread only, and never
// from inside a signal handler of the same view.
WebviewResult<> view_set_cookie(ViewHandle const& view, CookieRecord const& cookie);
WebviewResult<> view_delete_cookie(ViewHandle const& view, CookieRecord const& cookie);
// The cookies that would be sent to `url`, in WebKit's order.
WebviewResult<std::vector<CookieRecord>> view_cookies_for_url(ViewHandle const& view, std::string const& url);
WebviewResult<std::vector<CookieRecord>> view_all_cookies(ViewHandle const& view);

// The same on a cookie manager; without one they fail at once.
WebKitCookieManager* cookie_manager_of(WebKitWebView* view);
WebviewResult<> set_cookie(WebKitCookieManager* manager, CookieRecord const& cookie);
WebviewResult<> delete_cookie(WebKitCookieManager* manager, CookieRecord const& cookie);
WebviewResult<std::vector<CookieRecord>> cookies_for_url(WebKitCookieManager* manager, std::string const& url);
WebviewResult<std::vector<CookieRecord>> all_cookies(WebKitCookieManager* manager);

// Conversions to and from libsoup. An expiry a GLib date-time cannot hold
// (outside the years 1 to 9999) is refused rather than dropped; max-age is
// held to 0 .. 2^31 - 1 seconds.
struct SoupCookieFree {
    void operator()(SoupCookie* cookie) const { soup_cookie_free(cookie); }
};
using SoupCookiePtr = std::unique_ptr<SoupCookie, SoupCookieFree>;
WebviewResult<SoupCookiePtr> cookie_to_soup(CookieRecord const& cookie);
CookieRecord cookie_from_soup(SoupCookie* cookie);

}
