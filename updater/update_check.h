#pragma once

// The update check: asks the update host whether a newer front end is
// published for the channel in force, and keeps it as the pending update.

#include "runtime/clock.h"
#include "runtime/result.h"
#include "runtime/task.h"
#include "tovix-api/src/auth/headers.h"
#include "updater/hotswap_commands.h"
#include "updater/hotswap_config.h"
#include "updater/hotswap_error.h"
#include "updater/hotswap_manifest.h"
#include "updater/hotswap_state.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {
class HttpClient;
}

namespace tovix::updater {

// What one check knows of the state, copied at its start.
struct CheckContext {
    std::string binary_version;
    std::optional<std::string> current_channel;
    std::optional<std::string> channel;
    std::optional<std::string> endpoint_override;
    HeaderMap headers;
    std::uint64_t current_sequence { 0 };
};

struct CheckRequest {
    std::string url;
    HeaderMap headers;
};

// application/x-www-form-urlencoded: space as "+", upper-case %XX for every
// byte but ASCII letters, digits and "*-._".
std::string form_encode(std::string_view);

// The headers as sent, in name order; a name that is not an HTTP token or a
// value with control bytes fails as a network error before anything is sent.
[[nodiscard]] Result<api::HeaderList, HotswapError> check_headers(HeaderMap const&);

// Expands the endpoint template, appends the query and merges the headers
// (the run-time ones win).
[[nodiscard]] Result<CheckRequest, HotswapError> build_check_url(UpdateCheckClient const&, CheckContext const&);

using CheckOutcome = Result<std::optional<HotswapManifest>, HotswapError>;

// The check's one operation, behind an interface so that tests or another
// source could stand in.
class UpdateCheckResolver {
public:
    virtual ~UpdateCheckResolver() = default;
    // A manifest, none (nothing published), or the failure.
    virtual Task<CheckOutcome> check_for_update(CheckContext) = 0;
};

// The resolver over HTTPS: a GET with a 15 s limit measured on `clock`.
class HttpUpdateCheckResolver final : public UpdateCheckResolver {
public:
    // The manifest is refused beyond this size; a real one is a few hundred bytes.
    static constexpr std::size_t s_max_manifest_bytes = 1 << 20;

    [[nodiscard]] static Result<std::unique_ptr<HttpUpdateCheckResolver>, HotswapError> create(UpdateCheckClient, Clock&);
    ~HttpUpdateCheckResolver() override;

    Task<CheckOutcome> check_for_update(CheckContext) override;

private:
    HttpUpdateCheckResolver(UpdateCheckClient, Clock&, std::unique_ptr<api::HttpClient>);

    UpdateCheckClient m_settings;
    Clock& m_clock;
    std::unique_ptr<api::HttpClient> m_client;
};

// The snapshot a check works on; a poisoned lock fails it.
[[nodiscard]] Result<CheckContext, HotswapError> check_context(HotswapState&);

// The command: events, availability rules, the pending update and the
// `HotswapCheckResult` answer.
Task<CommandAnswer> hotswap_check(HotswapState&, UpdateCheckResolver&);

}
