#pragma once

// The page's HTTP plugin ("http"): fetch from the hosts its scopes allow.
//   fetch {url, method?, headers?, body?, maxRedirections?, connectTimeout?}
//     -> request rid; the URL is judged first against the call's scopes
//     ("url not allowed on the configured scope: " and the URL)
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value]], rid}
//     where the answer's rid names the response body
//   fetch_read_body {rid} -> the body bytes (and releases them)
//   fetch_cancel {rid}, fetch_cancel_body {rid} -> null
// Redirects are followed only to addresses the scopes allow. The calls block
// on the network: the bridge runs them off the main thread. Trust is the
// system's store, or the file named by SSL_CERT_FILE.

#include "plugins/core/plugin.h"
#include "plugins/core/resource_table.h"

namespace tovix::plugins {

class HttpPlugin final : public SyncPlugin {
public:
    explicit HttpPlugin(ResourceTable& resources);
    std::string_view name() const override { return "http"; }

protected:
    CommandResult handle(Call const& call) override;

private:
    CommandResult fetch(Call const&);
    CommandResult send(Call const&);

    ResourceTable& m_resources;
};

}
