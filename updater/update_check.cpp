/*
 * Carries out one update check, from a copy of the state to a stored result. hotswap_check takes a
 * CheckContext from the state, the resolver builds a GET request from it and reads the answer as a
 * manifest, and is_available decides whether that manifest may be offered. The copy is made before
 * the first wait, so the request and the decision rest on the same values even if the state
 * changes meanwhile. The result replaces the pending update, also when there is none to offer, and
 * is returned as JSON text.
 */
#include "updater/update_check.h"

#include "runtime/time.h"
#include "tovix-api/src/http/http_client.h"
#include "updater/hotswap_log.h"
#include "updater/launch_check.h"
#include "updater/semver.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>

namespace tovix::updater {

namespace {

constexpr auto s_check_timeout = std::chrono::seconds(15);

// The search goes on behind the inserted value, so a value that contains the pattern is not
// expanded again. The pattern must not be empty: an empty one matches everywhere and the loop
// would not end.
void replace_all(std::string& text, std::string_view pattern, std::string_view value)
{
    for (std::size_t at = text.find(pattern); at != std::string::npos; at = text.find(pattern, at + value.size()))
        text.replace(at, pattern.size(), value);
}

// Accepts the characters HTTP allows in a header name. Blanks, colons, control bytes and bytes
// above 127 fail, and so does an empty name.
bool is_http_token(std::string_view name)
{
    if (name.empty())
        return false;
    for (unsigned char c : name) {
        // The ranges are written out because isalnum depends on the locale, which could let other
        // letters through.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

// Owns the curl URL handle, so that each early return in build_check_url frees it. The handle is
// null when curl is out of memory; the caller must test it, while the cleanup call accepts null.
struct CurlUrl {
    CURLU* handle { curl_url() };
    ~CurlUrl() { curl_url_cleanup(handle); }
};

std::string parser_text(CURLUcode code) { return curl_url_strerror(code); }

}

// curl passes CR and LF through, which would let a header value start a new header.
Result<api::HeaderList, HotswapError> check_headers(HeaderMap const& headers)
{
    api::HeaderList list;
    // The first bad header ends the loop with an error, so a request is not sent with part of its
    // headers.
    for (auto const& [name, value] : headers) {
        if (!is_http_token(name))
            return fail(HotswapError::network("invalid header name: " + name));
        // The message names the header and leaves out the value, which may be a credential.
        if (!api::check_header_value(value))
            return fail(HotswapError::network("invalid header value for " + name));
        list.push_back({ name, value });
    }
    return list;
}

std::string form_encode(std::string_view text)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The byte must be unsigned: with a signed char, a byte above 127 would be negative and the
    // shift below would index outside the table.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high half of the byte comes first. For 0xE9 the halves are 14 and 9, which gives
            // "%E9".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

Result<CheckRequest, HotswapError> build_check_url(UpdateCheckClient const& resolver, CheckContext const& context)
{
    // An endpoint set at run time replaces the configured one completely, and its placeholders are
    // expanded in the same way.
    std::string url = context.endpoint_override.value_or(resolver.endpoint);
    replace_all(url, "{{current_sequence}}", std::to_string(context.current_sequence));
    // Without a channel the placeholder becomes "main", whereas the query below then carries no
    // channel parameter at all.
    replace_all(url, "{{channel}}", context.channel.value_or("main"));

    CurlUrl parsed;
    if (!parsed.handle)
        return fail(HotswapError::config("invalid endpoint URL: out of memory"));
    // The flag makes the parser accept schemes that curl cannot transfer, so what is reported here
    // is a URL that cannot be parsed.
    if (auto code = curl_url_set(parsed.handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); code != CURLUE_OK)
        return fail(HotswapError::config("invalid endpoint URL: " + parser_text(code)));

    std::string query;
    char* existing = nullptr;
    // A URL without a query makes this call fail, which is no error here: `query` just stays
    // empty. The string belongs to curl and must go back through curl_free.
    if (curl_url_get(parsed.handle, CURLUPART_QUERY, &existing, 0) == CURLUE_OK && existing) {
        query = existing;
        curl_free(existing);
    }
    // Appends one pair, with a separator only when something stands before it. A query of "a=1"
    // grows to "a=1&binary_version=1.0.6&platform=linux&arch=x86_64". Keys are not encoded, so
    // they must be plain literals like those below.
    auto add = [&](std::string_view key, std::string_view value) {
        if (!query.empty())
            query += '&';
        query += key;
        query += '=';
        query += form_encode(value);
    };
    add("binary_version", context.binary_version);
    add("platform", "linux");
    add("arch", "x86_64");
    if (context.channel)
        add("channel", *context.channel);
    // curl would rewrite the escapes in lower case: join the parts ourselves.
    std::string fragment;
    char* existing_fragment = nullptr;
    if (curl_url_get(parsed.handle, CURLUPART_FRAGMENT, &existing_fragment, 0) == CURLUE_OK && existing_fragment) {
        fragment = existing_fragment;
        curl_free(existing_fragment);
    }
    // Both parts were copied above and are now taken off the handle; otherwise the URL read next
    // would contain them and they would appear twice.
    curl_url_set(parsed.handle, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(parsed.handle, CURLUPART_FRAGMENT, nullptr, 0);
    char* base = nullptr;
    if (auto code = curl_url_get(parsed.handle, CURLUPART_URL, &base, 0); code != CURLUE_OK || !base)
        return fail(HotswapError::config("invalid endpoint URL: " + parser_text(code)));
    // The fragment must come last, because whatever follows "#" no longer belongs to the query.
    std::string full = std::string(base) + "?" + query + (fragment.empty() ? "" : "#" + fragment);
    curl_free(base);
    CheckRequest request { std::move(full), resolver.headers };
    // Assignment by name replaces a configured header that has the same key, and adds the others.
    for (auto const& [name, value] : context.headers)
        request.headers[name] = value;
    return request;
}

Result<std::unique_ptr<HttpUpdateCheckResolver>, HotswapError> HttpUpdateCheckResolver::create(UpdateCheckClient settings, Clock& clock)
{
    api::HttpClient::Settings http;
    // The limit has to be set before the client is created from these settings. An answer beyond
    // it comes back from exchange as an error.
    http.max_body_bytes = s_max_manifest_bytes;
    auto client = api::HttpClient::create(http);
    if (!client)
        return fail(HotswapError::config("update check client: " + client.error().message()));
    // The constructor is private, so make_unique could not call it.
    return std::unique_ptr<HttpUpdateCheckResolver>(new HttpUpdateCheckResolver(std::move(settings), clock, std::move(*client)));
}

HttpUpdateCheckResolver::HttpUpdateCheckResolver(UpdateCheckClient settings, Clock& clock, std::unique_ptr<api::HttpClient> client)
    : m_settings(std::move(settings))
    , m_clock(clock)
    , m_client(std::move(client))
{
}

// Defined here because the header only declares HttpClient, and deleting the client needs the
// complete type.
HttpUpdateCheckResolver::~HttpUpdateCheckResolver() = default;

// The context is taken by value so that it lives in the coroutine's frame: a reference could
// dangle once the coroutine is suspended.
Task<CheckOutcome> HttpUpdateCheckResolver::check_for_update(CheckContext context)
{
    auto built = build_check_url(m_settings, context);
    if (!built)
        co_return fail(built.error());
    log(LogLevel::Info, "[hotswap] Checking for update at: {}", built->url);
    // Checked before the request is put together, so a bad header fails the check without any
    // traffic.
    auto headers = check_headers(built->headers);
    if (!headers)
        co_return fail(headers.error());

    api::HttpRequest request;
    request.url = built->url;
    request.headers = std::move(*headers);
    request.timeout = s_check_timeout;
    auto answer = co_await m_client->exchange(std::move(request), m_clock);
    if (!answer) {
        // The client stops reading past the cap; the answer is then no manifest.
        if (answer.error().text == "response body too large")
            co_return fail(HotswapError::invalid_manifest(answer.error().text));
        co_return fail(HotswapError::network(answer.error().text));
    }
    auto status = answer->status;
    // 404 and 204 are successful answers without a manifest. They return an empty optional, not an
    // error, which lets the caller finish the check normally and clear an older pending update.
    if (status == 404) {
        log(LogLevel::Info, "[hotswap] No manifest published for this channel (404)");
        co_return std::optional<HotswapManifest>();
    }
    if (status == 204) {
        log(LogLevel::Info, "[hotswap] No update available (204)");
        co_return std::optional<HotswapManifest>();
    }
    // Any other status from 200 to 299 goes on to the manifest reader; a 304 or a 500, for
    // example, ends here with its number in the error.
    if (status < 200 || status > 299)
        co_return fail(HotswapError::http(status, "update check failed"));
    auto manifest = read_hotswap_manifest(answer->body);
    if (!manifest)
        co_return fail(HotswapError::invalid_manifest(manifest.error()));
    co_return std::optional<HotswapManifest>(std::move(*manifest));
}

// The first value that cannot be read ends the function with its error, so a context is either
// complete or not returned.
Result<CheckContext, HotswapError> check_context(HotswapState& state)
{
    CheckContext context;
    context.current_sequence = TRY(state.current_sequence.get());
    context.current_channel = TRY(state.current_channel.get());
    context.channel = TRY(state.channel.get());
    context.headers = TRY(state.headers.get());
    context.endpoint_override = TRY(state.endpoint.get());
    context.binary_version = state.binary_version;
    return context;
}

namespace {

// A null pointer stands for "no update". The keys are the same in both cases, with null as the
// value where there is nothing to say, so a reader of the answer can rely on their presence.
std::string check_result(HotswapManifest const* manifest)
{
    // The ordered variant keeps the keys in the order of insertion; the default one would sort
    // them by name.
    nlohmann::ordered_json answer;
    auto or_null = [](auto const& value) { return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr); };
    answer["available"] = manifest != nullptr;
    answer["version"] = manifest ? nlohmann::ordered_json(manifest->version) : nullptr;
    answer["sequence"] = manifest ? nlohmann::ordered_json(manifest->sequence) : nullptr;
    answer["notes"] = manifest ? or_null(manifest->notes) : nullptr;
    answer["mandatory"] = manifest ? or_null(manifest->mandatory) : nullptr;
    answer["bundle_size"] = manifest ? or_null(manifest->bundle_size) : nullptr;
    // -1 puts the text on one line. The replace handler swaps invalid UTF-8 for the replacement
    // character, where the default handler would throw.
    return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Rules a to g; true when the manifest may be downloaded.
Result<bool, HotswapError> is_available(HotswapManifest const& manifest, CheckContext const& context)
{
    // A version that cannot be parsed is a failure and not a "no": without both versions the rules
    // below could not be decided.
    auto minimum = SemVer::parse(manifest.min_binary_version);
    if (!minimum)
        return fail(HotswapError::version("invalid min_binary_version: " + minimum.error()));
    auto binary = SemVer::parse(context.binary_version);
    if (!binary)
        return fail(HotswapError::version("invalid binary version: " + binary.error()));
    // Equal versions pass. A manifest that needs 1.2.0 is skipped by a binary at 1.1.9 and
    // accepted by one at 1.2.0.
    if (*binary < *minimum) {
        log(LogLevel::Warning, "[hotswap] Seq {} requires binary >= {}, current binary is {}. Skipping.", manifest.sequence,
            manifest.min_binary_version, context.binary_version);
        return false;
    }
    // This comes before the sequence rule, so a high sequence or a change of channel does not let
    // a front end older than the binary through.
    if (ota_version_base_older(manifest.version, *binary)) {
        log(LogLevel::Info, "[hotswap] Seq {} ({}) is older than binary {}. Skipping.", manifest.sequence, manifest.version,
            context.binary_version);
        return false;
    }
    // Sequences are compared only while the channel stays the same. With sequence 12 installed, a
    // manifest with 12 or 5 is skipped; after a change of channel, 5 is accepted. An unset channel
    // and one named "main" count as different here.
    bool channel_changed = context.current_channel != context.channel;
    if (!channel_changed && manifest.sequence <= context.current_sequence) {
        log(LogLevel::Info, "[hotswap] Manifest sequence {} is not newer than current {}", manifest.sequence, context.current_sequence);
        return false;
    }
    log(LogLevel::Info, "[hotswap] Update available: seq {} -> {} (v{}, requires binary >= {})", context.current_sequence,
        manifest.sequence, manifest.version, manifest.min_binary_version);
    return true;
}

}

// Both arguments are held by reference across the wait, so the caller must keep them alive until
// the task has finished.
Task<CommandAnswer> hotswap_check(HotswapState& state, UpdateCheckResolver& resolver)
{
    auto context = check_context(state);
    if (!context)
        co_return fail(context.error());
    // Sent after the copy has succeeded, so a state that cannot be read fails without a start
    // event.
    state.emit_lifecycle("check-start", std::nullopt, std::nullopt, std::nullopt);

    auto outcome = co_await resolver.check_for_update(*context);
    // A failed request leaves the pending update from an earlier check as it was.
    if (!outcome) {
        state.emit_lifecycle("check-error", std::nullopt, std::nullopt, outcome.error().message());
        co_return fail(outcome.error());
    }

    std::optional<HotswapManifest> available;
    if (auto const& manifest = *outcome) {
        auto decided = is_available(*manifest, *context);
        if (!decided)
            co_return fail(decided.error());
        if (*decided)
            available = *manifest;
    }
    if (available)
        state.emit_lifecycle("check-complete", available->version, available->sequence, std::nullopt);
    else
        state.emit_lifecycle("check-complete", std::nullopt, std::nullopt, std::nullopt);

    // Must be built before the next line, which moves the manifest away.
    auto answer = check_result(available ? &*available : nullptr);
    // Runs also when nothing is available: setting an empty value drops the update an earlier
    // check had found.
    auto replaced = state.pending.set(std::move(available));
    if (!replaced)
        co_return fail(replaced.error());
    co_return answer;
}

}
