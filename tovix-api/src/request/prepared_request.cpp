/*
 * Makes request bodies and turns a PreparedRequest, the settings and an optional token into the
 * HttpRequest of one exchange. The body makers here check the content type first, so a refused one
 * never becomes a body. build_http_request takes its headers from request_header_list and lets the
 * body kind decide their order, the payload and the time-outs. Streamed kinds are refused there;
 * their sender calls request_header_list itself. exchange_error then names the failure of an
 * exchange.
 */
#include "tovix-api/src/request/prepared_request.h"

#include "tovix-api/src/rest/text.h"

namespace tovix::api {

ApiResult<> check_content_type(std::string_view content_type)
{
    // Reading the bytes as unsigned char makes those above 127 compare as 128-255, so they pass.
    // As negative chars they would count as control characters. An empty content type passes too.
    for (unsigned char c : content_type) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return std::unexpected(ApiError::invalid_request("invalid content type " + debug_quote(content_type)));
    }
    return {};
}

ApiResult<RequestBody> RequestBody::raw(std::string content_type, std::string bytes)
{
    if (auto checked = check_content_type(content_type); !checked)
        return std::unexpected(checked.error());
    return RequestBody { Kind::Raw, std::make_shared<std::string const>(std::move(bytes)), std::move(content_type), {}, {} };
}

ApiResult<RequestBody> RequestBody::signed_bytes(std::string content_type, std::string bytes)
{
    if (auto checked = check_content_type(content_type); !checked)
        return std::unexpected(checked.error());
    return RequestBody { Kind::Signed, std::make_shared<std::string const>(std::move(bytes)), std::move(content_type), {}, {} };
}

ApiResult<RequestBody> RequestBody::stream(std::string content_type, std::shared_ptr<BodySource const> source)
{
    if (auto checked = check_content_type(content_type); !checked)
        return std::unexpected(checked.error());
    RequestBody body;
    body.kind = Kind::Stream;
    body.content_type = std::move(content_type);
    body.source = std::move(source);
    return body;
}

ApiResult<RequestBody> RequestBody::signed_stream(std::string content_type, std::shared_ptr<BodySource const> source)
{
    auto body = stream(std::move(content_type), std::move(source));
    if (body) {
        body->kind = Kind::SignedStream;
        // The cache starts empty, so building the request reads nothing from the source. Copies of
        // this body share the cache through the pointer, which is how a resend finds the digest.
        body->digest = std::make_shared<StreamDigestCache>();
    }
    return body;
}

ApiResult<HeaderList> request_header_list(ExchangeSettings const& settings, PreparedRequest const& prepared, std::optional<std::string_view> access_token)
{
    std::optional<std::string> authorization;
    std::optional<std::string_view> roles;
    // The bearer token and the roles header are set together, so a request without a token passes
    // neither to standard_headers.
    if (access_token) {
        authorization = "Bearer " + std::string(*access_token);
        roles = "[FREE]";
    }
    auto list = standard_headers(settings.device, settings.user_agent, authorization, roles);
    if (!list)
        return std::unexpected(list.error());
    // These are appended, not merged: an extra header with the name of a standard one stands
    // beside it in the list.
    list->insert(list->end(), prepared.extra_headers.begin(), prepared.extra_headers.end());
    return list;
}

ApiResult<HttpRequest> build_http_request(ExchangeSettings const& settings, PreparedRequest const& prepared,
    std::optional<std::string_view> access_token, SignatureParts const* signature)
{
    auto list = request_header_list(settings, prepared, access_token);
    if (!list)
        return std::unexpected(list.error());

    HttpRequest request;
    request.method = prepared.method;
    request.url = settings.base_url + prepared.path;
    request.timeout = settings.request_timeout;
    // This runs before the body switch so that the demand, if there is one, comes ahead of the
    // other headers.
    if (prepared.device_info_requirement) {
        if (auto demand = device_info_demand(*prepared.device_info_requirement == DeviceInfoRequirement::Anonymous))
            request.headers.push_back(*demand);
    }

    // These two helpers split the list so that accept-encoding can go last, behind the body's own
    // headers. A JSON request ends with content-type, content-length, accept-encoding. The name is
    // compared exactly, in lower case.
    auto add_without_encoding = [&] {
        for (auto const& pair : *list)
            if (pair.name != "accept-encoding")
                request.headers.push_back(pair);
    };
    auto add_encoding = [&] {
        for (auto const& pair : *list)
            if (pair.name == "accept-encoding")
                request.headers.push_back(pair);
    };

    auto const& body = prepared.body;
    switch (body.kind) {
    case RequestBody::Kind::None:
        for (auto& pair : apply_header_list(*list))
            request.headers.push_back(std::move(pair));
        break;
    case RequestBody::Kind::Json:
    case RequestBody::Kind::Raw:
        add_without_encoding();
        request.headers.push_back({ "content-type", body.kind == RequestBody::Kind::Json ? "application/json; charset=utf-8" : body.content_type });
        request.headers.push_back({ "content-length", std::to_string(body.bytes->size()) });
        request.body = *body.bytes;
        add_encoding();
        break;
    case RequestBody::Kind::Signed: {
        // The caller has to sign before it builds. Without a signature the request fails here
        // instead of going out unsigned.
        if (!signature)
            return std::unexpected(ApiError::auth("device key not registered"));
        auto signature_pairs = signature_headers(*signature);
        if (!signature_pairs)
            return std::unexpected(signature_pairs.error());
        // Unlike for Json and Raw, the list stays in one piece, with the signature headers after
        // it and content-type last. No content-length is added here.
        request.headers.insert(request.headers.end(), list->begin(), list->end());
        request.headers.insert(request.headers.end(), signature_pairs->begin(), signature_pairs->end());
        request.headers.push_back({ "content-type", body.content_type });
        request.body = *body.bytes;
        break;
    }
    case RequestBody::Kind::Stream:
    case RequestBody::Kind::SignedStream:
        // A streamed body has a null bytes pointer, so there is nothing here to copy into the
        // request.
        return std::unexpected(ApiError::invalid_request("a streamed body is sent under the stall watchdog"));
    }
    // Raw and Signed bodies get the longer limit, 120 s by default, for the whole request and for
    // reading. Json keeps the 35 s default set above.
    if (body.kind == RequestBody::Kind::Raw || body.kind == RequestBody::Kind::Signed) {
        request.timeout = settings.body_request_timeout;
        request.read_timeout = settings.body_request_timeout;
    }
    return request;
}

ApiError exchange_error(TransportFailure const& failure, std::chrono::nanoseconds elapsed, std::chrono::milliseconds limit)
{
    auto error = api_error_from_transport(failure);
    // With a limit of 35 s, a time-out after 35 s or more becomes TransferTooSlow, while one after
    // 10 s keeps the kind the transport mapping gave it.
    if (error.kind() == ApiError::Kind::Timeout && elapsed >= limit)
        return ApiError::timeout(StallKind::TransferTooSlow);
    return error;
}

}
