#pragma once

// The page's HTTP plugin ("http"): fetch from the hosts its scopes allow.
//   fetch {url, method?, headers?, body?, maxRedirections?, connectTimeout?}
//     -> request rid; the URL is judged first against the call's scopes
//     ("url not allowed on the configured scope: " and the URL)
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]], rid}
//     where the answer's rid names the response body
//   fetch_read_body {rid} -> the body bytes (and releases them)
//   fetch_cancel {rid}, fetch_cancel_body {rid} -> null
// Redirects are followed only to addresses the scopes allow. The address
// judged is curl's own reading of the URL, and that same text is fetched, so
// the check and the transfer cannot read one URL two ways. A transfer ends
// with a time-out after HttpLimits::overall (all hops together). The calls block
// on the network: the bridge runs them off the main thread. Trust is the
// system's store, or the file named by SSL_CERT_FILE.

#include "plugins/core/plugin.h"
#include "plugins/core/resource_table.h"

#include <chrono>

namespace tovix::plugins {

struct HttpLimits {
    // Whole exchange, redirects included: a host that accepts the connection
    // and never answers must not hold a thread for ever.
    std::chrono::milliseconds overall { std::chrono::minutes(10) };
};

class HttpPlugin final : public SyncPlugin {
public:
    explicit HttpPlugin(ResourceTable& resources, HttpLimits limits = {});
    std::string_view name() const override { return "http"; }
    // Requests and bodies the page left are released; transfers running for
    // it stop as if cancelled.
    void page_replaced(std::string_view webview_label) override;

protected:
    CommandResult handle(Call const& call) override;

private:
    CommandResult fetch(Call const&);
    CommandResult send(Call const&);

    ResourceTable& m_resources;
    HttpLimits m_limits;
};

}
