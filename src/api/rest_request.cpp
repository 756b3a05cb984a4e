#include "src/api/rest_request.h"

#include "src/api/client_errors.h"
#include "src/api/client_wait.h"
#include "src/storage/msgpack_writer.h"
#include "tovix-api/src/http/http_client.h"
#include "tovix-api/src/request/send_pipeline.h"

#include <mutex>

namespace tovix::session {

namespace {

constexpr uint64_t read_piece_bytes = 8192;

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

Result<std::vector<uint8_t>, AppError> absolute_request(RuntimeHandle const& runtime, RestRequestArgs const& args)
{
    auto client = absolute_http_client();
    if (!client)
        return fail(AppError::http("Failed to build HTTP client: " + client.error()));
    api::HttpRequest request;
    request.method = args.method;
    request.url = args.path;
    if (args.body) {
        request.headers.push_back({ "content-type", args.content_type.value_or("application/json") });
        request.body = std::string(args.body->begin(), args.body->end());
    }
    auto done = runtime.block_on((*client)->exchange(std::move(request), runtime.clock()));
    if (!done)
        return fail(AppError::http(done.error().message()));
    auto& answer = *done;
    if (!answer)
        return fail(AppError::http(answer.error().text));
    return serialize_rest_response(answer->status, answer->body);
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

void UploadProgress::on_read(uint64_t bytes)
{
    m_sent += bytes;
    if (bytes == 0 || m_sent - m_reported >= progress_step_bytes)
        report();
}

void UploadProgress::report()
{
    m_reported = m_sent;
    if (m_sink)
        m_sink(nlohmann::json { { "phase", "uploading" }, { "sent", m_sent }, { "total", m_total } });
}

Result<std::vector<uint8_t>, AppError> rest_request(SessionServices& services, RestRequestArgs const& args, ProgressSink progress)
{
    if (!is_http_token(args.method))
        return fail(AppError::api({ 400, "bad_request", "Invalid method: " + args.method }));
    if (args.path.starts_with("https://") || args.path.starts_with("http://"))
        return absolute_request(services.runtime(), args);

    auto client = TRY(installed_client(services.app()));
    api::PreparedRequest request { {}, api::RequestBody::none(), args.method, args.path, api::DeviceInfoRequirement::Real };
    if (args.body && !args.content_type) {
        std::string text(args.body->begin(), args.body->end());
        auto parsed = nlohmann::json::parse(text, nullptr, false);
        if (parsed.is_discarded())
            return fail(AppError::http("Request body is not JSON: " + json_parse_message(text)));
        request.body = api::RequestBody::json(parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } else if (args.body) {
        std::string bytes(args.body->begin(), args.body->end());
        // FIXME: the client sends raw bodies from memory; progress counts the
        // body as it is handed over, piece by piece, until the client takes a
        // streamed body whose reads can be counted as they go out.
        if (progress) {
            UploadProgress counter(bytes.size(), progress);
            for (uint64_t at = 0; at < bytes.size(); at += read_piece_bytes)
                counter.on_read(std::min<uint64_t>(read_piece_bytes, bytes.size() - at));
            counter.on_read(0);
        }
        auto body = args.is_signed ? api::RequestBody::signed_bytes(*args.content_type, std::move(bytes))
                                   : api::RequestBody::raw(*args.content_type, std::move(bytes));
        if (!body)
            return fail(to_app_error(body.error(), client));
        request.body = std::move(*body);
    }
    auto answer = wait_for(client, api::send_prepared(client.core(), request, args.unauthenticated ? nullptr : &client.auth()));
    if (!answer)
        return fail(to_app_error(answer.error(), client));
    return serialize_rest_response(answer->status, answer->body);
}

}
