/*
 * Turns WebKit's asynchronous cookie calls into blocking ones and translates between CookieRecord
 * and libsoup's SoupCookie. A view call looks up the view's cookie manager and hands it to the
 * matching manager call, which starts the WebKit operation and runs the GTK main loop until a
 * completion callback has filled a shared slot. Records are converted before a set or delete
 * starts, so an expiry that cannot be represented fails without reaching WebKit.
 */
#include "webview/cookies.h"

#include "webview/main_context.h"

#include <gtk/gtk.h>
#include <limits>

namespace tovix::webview {

namespace {

// The outer optional tells whether the answer has arrived and the result inside it whether the
// call succeeded, so a failed call still ends the wait.
template<typename T>
using Slot = std::shared_ptr<std::optional<WebviewResult<T>>>;

// Starts one asynchronous cookie call and runs the main loop until its
// completion filled the slot. Nested waits each have their own slot.
template<typename T, typename Start>
WebviewResult<T> wait_for_cookie_result(WebKitCookieManager* manager, Start start)
{
    if (!manager)
        return fail(WebviewError::glib_message("no cookie manager for this view"));
    auto slot = std::make_shared<std::optional<WebviewResult<T>>>();
    {
        MainContextClaim claim;
        start(manager, new Slot<T>(slot));
    }
    // gtk_main_iteration blocks until there is an event to handle. A cookie call started by such
    // an event does its whole wait inside this iteration, so the outer call returns after the
    // inner one even if its own answer came first.
    while (!slot->has_value())
        gtk_main_iteration();
    return std::move(**slot);
}

// Moves the slot out and deletes the heap cell that wait_for_cookie_result allocated, so a
// callback must call this exactly once. T must match the waiting call's, because the cast cannot
// check it.
template<typename T>
Slot<T> take_slot(gpointer data)
{
    std::unique_ptr<Slot<T>> owned(static_cast<Slot<T>*>(data));
    return std::move(*owned);
}

void added_cb(GObject* source, GAsyncResult* result, gpointer data)
{
    auto slot = take_slot<void>(data);
    GError* error = nullptr;
    if (webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error))
        slot->emplace();
    else
        slot->emplace(fail(WebviewError::from_glib(error)));
}

void deleted_cb(GObject* source, GAsyncResult* result, gpointer data)
{
    auto slot = take_slot<void>(data);
    GError* error = nullptr;
    if (webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &error))
        slot->emplace();
    else
        slot->emplace(fail(WebviewError::from_glib(error)));
}

// Takes the list and its cookies.
std::vector<CookieRecord> cookies_from_soup_list(GList* list)
{
    std::vector<CookieRecord> records;
    for (GList* item = list; item; item = item->next) {
        if (auto* cookie = static_cast<SoupCookie*>(item->data)) {
            records.push_back(cookie_from_soup(cookie));
            // cookie_from_soup has copied the strings by now, and freeing the cookie leaves the
            // list link intact for the next step.
            soup_cookie_free(cookie);
        }
    }
    g_list_free(list);
    return records;
}

template<GList* (*Finish)(WebKitCookieManager*, GAsyncResult*, GError**)>
void listed_cb(GObject* source, GAsyncResult* result, gpointer data)
{
    auto slot = take_slot<std::vector<CookieRecord>>(data);
    GError* error = nullptr;
    GList* list = Finish(WEBKIT_COOKIE_MANAGER(source), result, &error);
    // The error decides and not the list, because a null GList is simply an empty one. On failure
    // the conversion below runs just to free whatever list came along.
    if (error) {
        cookies_from_soup_list(list);
        slot->emplace(fail(WebviewError::from_glib(error)));
        return;
    }
    slot->emplace(cookies_from_soup_list(list));
}

int saturated_max_age(std::chrono::seconds max_age)
{
    // A negative max-age means already expired, as in a Set-Cookie header.
    auto const seconds = max_age.count();
    // Passing -1 through would ask libsoup for a session cookie, so -1 becomes 0, which means
    // expired.
    if (seconds < 0)
        return 0;
    // Three billion seconds, for example, become 2147483647 instead of being cut to a wrong number
    // by the cast below.
    if (seconds > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    return static_cast<int>(seconds);
}

SoupSameSitePolicy to_soup_policy(CookieSameSite same_site)
{
    switch (same_site) {
    case CookieSameSite::Strict:
        return SOUP_SAME_SITE_POLICY_STRICT;
    case CookieSameSite::Lax:
        return SOUP_SAME_SITE_POLICY_LAX;
    case CookieSameSite::None:
        break;
    }
    return SOUP_SAME_SITE_POLICY_NONE;
}

CookieSameSite from_soup_policy(SoupSameSitePolicy policy)
{
    switch (policy) {
    case SOUP_SAME_SITE_POLICY_STRICT:
        return CookieSameSite::Strict;
    case SOUP_SAME_SITE_POLICY_LAX:
        return CookieSameSite::Lax;
    case SOUP_SAME_SITE_POLICY_NONE:
        break;
    }
    return CookieSameSite::None;
}

}

WebviewResult<SoupCookiePtr> cookie_to_soup(CookieRecord const& record)
{
    std::string domain = record.domain.value_or("");
    if (domain.starts_with('.'))
        domain.erase(0, 1);
    // Without a max-age the constructor gets -1, which libsoup takes as a session cookie.
    int const max_age = record.max_age ? saturated_max_age(*record.max_age) : -1;
    SoupCookiePtr cookie(soup_cookie_new(record.name.c_str(), record.value.c_str(), domain.c_str(), record.path.value_or("").c_str(), max_age));
    // An instant replaces the lifetime that max-age gave above, since libsoup keeps both as one
    // expiry. CookieSession is not matched here and leaves that lifetime as it is.
    if (auto const* at = record.expires ? std::get_if<CookieDateTime>(&*record.expires) : nullptr) {
        GDateTime* expires = g_date_time_new_from_unix_utc(at->instant.time_since_epoch().count());
        if (!expires)
            return fail(WebviewError::glib_message("cookie expiry is outside the years 1 to 9999"));
        soup_cookie_set_expires(cookie.get(), expires);
        g_date_time_unref(expires);
    }
    if (record.http_only)
        soup_cookie_set_http_only(cookie.get(), *record.http_only);
    if (record.same_site)
        soup_cookie_set_same_site_policy(cookie.get(), to_soup_policy(*record.same_site));
    if (record.secure)
        soup_cookie_set_secure(cookie.get(), *record.secure);
    return cookie;
}

// The strings are borrowed from the cookie and copied, so the record can outlive it. This is not
// an exact inverse of cookie_to_soup: the flags, policy and expiry are always set, the UTC offset
// stays 0, and a max-age comes back as an expiry instant.
CookieRecord cookie_from_soup(SoupCookie* cookie)
{
    CookieRecord record;
    char const* name = soup_cookie_get_name(cookie);
    char const* value = soup_cookie_get_value(cookie);
    record.name = name ? name : "";
    record.value = value ? value : "";
    if (char const* domain = soup_cookie_get_domain(cookie))
        record.domain = domain;
    if (char const* path = soup_cookie_get_path(cookie))
        record.path = path;
    record.http_only = soup_cookie_get_http_only(cookie);
    record.secure = soup_cookie_get_secure(cookie);
    record.same_site = from_soup_policy(soup_cookie_get_same_site_policy(cookie));
    // A GLib date-time holds only the years 1 to 9999, all of them readable.
    if (GDateTime* expires = soup_cookie_get_expires(cookie))
        record.expires = CookieDateTime { std::chrono::sys_seconds(std::chrono::seconds(g_date_time_to_unix(expires))) };
    else
        record.expires = CookieSession {};
    return record;
}

// A null at either step is passed on as null, which the waiting calls turn into an error, so the
// view functions need no check of their own.
WebKitCookieManager* cookie_manager_of(WebKitWebView* view)
{
    WebKitWebsiteDataManager* data = view ? webkit_web_view_get_website_data_manager(view) : nullptr;
    return data ? webkit_website_data_manager_get_cookie_manager(data) : nullptr;
}

WebviewResult<> set_cookie(WebKitCookieManager* manager, CookieRecord const& cookie)
{
    // The conversion comes first, so a bad expiry is reported even when the manager is null.
    // `soup` stays alive until the wait has returned.
    auto soup = TRY(cookie_to_soup(cookie));
    return wait_for_cookie_result<void>(manager, [&](WebKitCookieManager* m, gpointer slot) {
        webkit_cookie_manager_add_cookie(m, soup.get(), nullptr, added_cb, slot);
    });
}

WebviewResult<> delete_cookie(WebKitCookieManager* manager, CookieRecord const& cookie)
{
    auto soup = TRY(cookie_to_soup(cookie));
    return wait_for_cookie_result<void>(manager, [&](WebKitCookieManager* m, gpointer slot) {
        webkit_cookie_manager_delete_cookie(m, soup.get(), nullptr, deleted_cb, slot);
    });
}

WebviewResult<std::vector<CookieRecord>> cookies_for_url(WebKitCookieManager* manager, std::string const& url)
{
    // The lambda may capture by reference because it runs before wait_for_cookie_result returns.
    // The null argument is the cancellable, so nothing here can cut the wait short.
    return wait_for_cookie_result<std::vector<CookieRecord>>(manager, [&](WebKitCookieManager* m, gpointer slot) {
        webkit_cookie_manager_get_cookies(m, url.c_str(), nullptr, listed_cb<webkit_cookie_manager_get_cookies_finish>, slot);
    });
}

WebviewResult<std::vector<CookieRecord>> all_cookies(WebKitCookieManager* manager)
{
    return wait_for_cookie_result<std::vector<CookieRecord>>(manager, [&](WebKitCookieManager* m, gpointer slot) {
        webkit_cookie_manager_get_all_cookies(m, nullptr, listed_cb<webkit_cookie_manager_get_all_cookies_finish>, slot);
    });
}

WebviewResult<> view_set_cookie(ViewHandle const& view, CookieRecord const& cookie)
{
    return set_cookie(cookie_manager_of(view.webview()), cookie);
}

WebviewResult<> view_delete_cookie(ViewHandle const& view, CookieRecord const& cookie)
{
    return delete_cookie(cookie_manager_of(view.webview()), cookie);
}

WebviewResult<std::vector<CookieRecord>> view_cookies_for_url(ViewHandle const& view, std::string const& url)
{
    return cookies_for_url(cookie_manager_of(view.webview()), url);
}

WebviewResult<std::vector<CookieRecord>> view_all_cookies(ViewHandle const& view)
{
    return all_cookies(cookie_manager_of(view.webview()));
}

}
