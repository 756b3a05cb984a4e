/*
 * Turns a chained description of a REST call into a PreparedRequest and hands it to send_prepared.
 * The body builders work on an expiring request and overwrite its single body slot with either a
 * body or the error that making one gave, so the last builder called decides what execute_request
 * finds. get_public_json takes a shorter way: it builds its own PreparedRequest, sends it with
 * send_unauthenticated and decodes the answer.
 */
#include "tovix-api/src/request/api_request.h"

#include "tovix-api/src/json/strict_json.h"

// GCC 12 pairs Asio's coroutine-frame operator new and delete wrongly when it
// inlines one task into another in the same file, and warns about a mismatch
// that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tovix::api {

ApiRequest::ApiRequest(std::shared_ptr<ApiCore> core, std::shared_ptr<AuthState> auth, std::string method, std::string path)
    : m_core(std::move(core))
    , m_auth(std::move(auth))
    , m_method(std::move(method))
    , m_path(std::move(path))
{
}

ApiResult<std::string> write_json_body(nlohmann::json const& record)
{
    // nlohmann keeps object members in a std::map, so they come out in byte order.
    try {
        // dump throws when a string in the record is not valid UTF-8; the catch turns that into
        // InvalidRequest, which json() can keep in the body slot.
        return record.dump();
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(ApiError::invalid_request(error.what()));
    }
}

ApiRequest ApiRequest::json(nlohmann::json const& record) &&
{
    auto text = write_json_body(record);
    if (text)
        m_body = RequestBody::json(std::move(*text));
    else
        m_body = text.error();
    return std::move(*this);
}

ApiRequest ApiRequest::signed_bytes(std::string content_type, std::string bytes) &&
{
    auto body = RequestBody::signed_bytes(std::move(content_type), std::move(bytes));
    if (body)
        m_body = std::move(*body);
    else
        m_body = body.error();
    return std::move(*this);
}

ApiRequest ApiRequest::stream(std::string content_type, std::shared_ptr<BodySource const> source) &&
{
    auto body = RequestBody::stream(std::move(content_type), std::move(source));
    if (body)
        m_body = std::move(*body);
    else
        m_body = body.error();
    return std::move(*this);
}

ApiRequest ApiRequest::signed_stream(std::string content_type, std::shared_ptr<BodySource const> source) &&
{
    auto body = RequestBody::signed_stream(std::move(content_type), std::move(source));
    if (body)
        m_body = std::move(*body);
    else
        m_body = body.error();
    return std::move(*this);
}

ApiRequest ApiRequest::unauthenticated() &&
{
    m_unauthenticated = true;
    return std::move(*this);
}

Task<ApiResult<RestResponse>> execute_request(ApiRequest request)
{
    if (auto const* deferred = std::get_if<ApiError>(&request.m_body))
        co_return std::unexpected(*deferred);
    // Copying the body shares its bytes or source instead of duplicating them. The request came in
    // by value and prepared lives in this coroutine's frame, so the references given to
    // send_prepared hold until it has finished.
    PreparedRequest prepared { {}, std::get<RequestBody>(request.m_body), request.m_method, request.m_path, std::nullopt };
    // A null auth tells the pipeline to leave the session out. A signed body then ends as
    // InvalidRequest in send_prepared, since its device key belongs to an account.
    AuthState* auth = request.m_unauthenticated ? nullptr : request.m_auth.get();
    co_return co_await send_prepared(*request.m_core, prepared, auth);
}

std::expected<nlohmann::json, std::string> decode_json_value(std::string_view text)
{
    return parse_strict_json(text);
}

Task<ApiResult<nlohmann::json>> get_public_json(ApiCore& core, std::string method, std::string path, std::optional<nlohmann::json> body,
    std::optional<DeviceInfoRequirement> requirement)
{
    RequestBody request_body = RequestBody::none();
    if (body) {
        auto text = write_json_body(*body);
        if (!text)
            co_return std::unexpected(text.error());
        request_body = RequestBody::json(std::move(*text));
    }
    PreparedRequest prepared { {}, std::move(request_body), std::move(method), std::move(path), requirement };
    auto answer = co_await send_unauthenticated(core, prepared);
    if (!answer)
        co_return std::unexpected(answer.error());
    // Transport errors have left above; here a status outside 200-299 and text that is not strict
    // JSON become errors too.
    co_return read_json_answer(*answer, decode_json_value);
}

}
