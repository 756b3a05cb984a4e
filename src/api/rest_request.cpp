#include "src/api/rest_request.h"

#include "runtime/json_surrogates.h"
#include "src/api/client_errors.h"
#include "src/storage/msgpack_writer.h"
#include "tovix-api/src/http/http_client.h"
#include "tovix-api/src/json/strict_json.h"
#include "tovix-api/src/request/send_pipeline.h"

#include <mutex>

// GCC 12 pairs Asio's inlined coroutine-frame allocation with the frame's
// sized delete and reports a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::session {

namespace {

// One plain client for the whole process, built on first use; a failed
// build stores nothing and the next request tries again.
Result<std::shared_ptr<api::HttpClient>, std::string> absolute_http_client()
{
    static std::mutex lock;
    static std::shared_ptr<api::HttpClient> client;
    std::lock_guard guard(lock);
    if (!client) {
        auto built = api::HttpClient::create({});
        if (!built)
            return fail(built.error().message());
        client = std::move(*built);
    }
    return client;
}

std::string json_parse_message(std::string_view text);

Task<RestAnswer> absolute_request(RuntimeHandle runtime, RestRequestArgs args)
{
    auto client = absolute_http_client();
    if (!client)
        co_return fail(AppError::http("Failed to build HTTP client: " + client.error()));
    api::HttpRequest request;
    request.method = args.method;
    request.url = args.path;
    request.timeout = absolute_request_timeout;
    if (args.body) {
        request.headers.push_back({ "content-type", args.content_type.value_or("application/json") });
        request.body = std::string(args.body->begin(), args.body->end());
    }
    auto exchanging = (*client)->exchange(std::move(request), runtime.clock());
    auto answer = co_await std::move(exchanging);
    if (!answer)
        co_return fail(AppError::http(answer.error().text));
    co_return serialize_rest_response(answer->status, answer->body);
}

// The request of a service path as the client sends it, or the error that
// stops it before anything is sent.
Result<api::PreparedRequest, AppError> service_request(api::ApiClient const& client, RestRequestArgs const& args, ProgressSink const& progress)
{
    // The page's own requests ask the service for no particular device information.
    api::PreparedRequest request { {}, api::RequestBody::none(), args.method, args.path, std::nullopt };
    if (args.body && !args.content_type) {
        std::string text(args.body->begin(), args.body->end());
        // The bytes of JSON.stringify: half an emoji arrives as U+FFFD.
        if (auto repaired = replace_lone_surrogates(text))
            text = std::move(*repaired);
        // Writing the document back out recurses once per level.
        if (api::json_nesting_exceeds(text))
            return fail(AppError::http("Request body is not JSON: nested more than " + std::to_string(api::json_nesting_limit) + " levels deep"));
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            return fail(AppError::http("Request body is not JSON: " + json_parse_message(text)));
        request.body = api::RequestBody::json(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if (args.body) {
        // Sent as a stream under the stall watchdog: progress follows the
        // bytes as the connection takes them, not as they are handed over.
        auto bytes = std::make_shared<std::string const>(args.body->begin(), args.body->end());
        api::ProgressCallback counted;
        if (progress && bytes->empty()) {
            // All of nothing is sent at once; the connection may never ask
            // an empty body for its bytes, so its one record goes now.
            progress(nlohmann::json { { "phase", "uploading" }, { "sent", 0 }, { "total", 0 } });
        } else if (progress) {
            auto total = bytes->size();
            counted = [progress, total](uint64_t sent) { progress(nlohmann::json { { "phase", "uploading" }, { "sent", sent }, { "total", total } }); };
        }
        auto source = std::make_shared<api::BytesBodySource>(std::move(bytes), std::move(counted));
        auto body = args.is_signed ? api::RequestBody::signed_stream(*args.content_type, std::move(source))
                                   : api::RequestBody::stream(*args.content_type, std::move(source));
        if (!body)
            return fail(to_app_error(body.error(), client));
        request.body = std::move(*body);
    }
    return request;
}

std::string json_parse_message(std::string_view text)
{
    try {
        auto parsed = nlohmann::json::parse(text);
        (void)parsed;
        return {};
    } catch (nlohmann::json::parse_error const& error) {
        return error.what();
    }
}

}

bool is_http_token(std::string_view text)
{
    if (text.empty())
        return false;
    constexpr std::string_view marks = "!#$%&'*+-.^_`|~";
    for (unsigned char c : text) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || marks.find(char(c)) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

std::vector<uint8_t> serialize_rest_response(uint16_t status, std::string_view body)
{
    storage::MsgpackWriter writer;
    writer.write_map_header(2);
    writer.write_str("status");
    writer.write_uint(status);
    writer.write_str("body");
    writer.write_bin({ reinterpret_cast<uint8_t const*>(body.data()), body.size() });
    return writer.take();
}

Task<RestAnswer> rest_request(SessionServices& services, RestRequestArgs args, ProgressSink progress)
{
    if (!is_http_token(args.method))
        co_return fail(AppError::api({ 400, "bad_request", "Invalid method: " + args.method }));
    if (args.path.starts_with("https://") || args.path.starts_with("http://")) {
        auto fetching = absolute_request(services.runtime(), std::move(args));
        co_return co_await std::move(fetching);
    }

    CO_TRY(auto client, installed_client(services.app()));
    CO_TRY(auto request, service_request(client, args, progress));
    auto sending = api::send_prepared(client.core(), request, args.unauthenticated ? nullptr : &client.auth());
    auto answer = co_await std::move(sending);
    if (!answer)
        co_return fail(to_app_error(answer.error(), client));
    co_return serialize_rest_response(answer->status, answer->body);
}

}
