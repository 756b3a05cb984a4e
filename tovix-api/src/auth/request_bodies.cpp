/*
 * Turns the renewal and device-key inputs into JSON text, each as an object built in memory and
 * passed to encode, which turns a serializer exception into an error result.
 */
#include "tovix-api/src/auth/request_bodies.h"

#include <nlohmann/json.hpp>

namespace tovix::api {

namespace {

// nlohmann's objects keep their keys sorted by byte value and dump() is compact.
ApiResult<std::string> encode(nlohmann::json const& value)
{
    // Building the value does not validate its strings; dump() throws when one is not valid UTF-8,
    // and the caller then gets an invalid-request error.
    try {
        std::string out;
        out.reserve(128);
        out = value.dump();
        return out;
    } catch (nlohmann::json::exception const& error) {
        return std::unexpected(ApiError::invalid_request(error.what()));
    }
}

}

ApiResult<std::string> refresh_request_body(RefreshBody const& body)
{
    nlohmann::json value = nlohmann::json::object();
    value["refreshToken"] = body.refresh_token;
    // An absent geohash is written as an explicit null, so the key is in the body either way.
    value["geohash"] = body.geohash ? nlohmann::json(*body.geohash) : nlohmann::json(nullptr);
    return encode(value);
}

ApiResult<std::string> device_key_body(std::string_view public_key, std::string_view key_id, std::string_view signature)
{
    // The order of these assignments does not affect the output, because the object sorts its
    // keys.
    nlohmann::json value = nlohmann::json::object();
    value["publicKey"] = public_key;
    value["keyId"] = key_id;
    value["signature"] = signature;
    return encode(value);
}

}
