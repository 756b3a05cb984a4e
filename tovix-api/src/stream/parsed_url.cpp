/*
 * Parses and resolves URLs with curl's URL API and keeps the results as plain values beside the
 * curl handle. Both parse and join fill a fresh handle and end in from_handle, which normalises
 * the host inside that handle and then reads the parts out. After that the handle is not changed
 * again, so copies of a ParsedUrl can share it.
 */
#include "tovix-api/src/stream/parsed_url.h"

#include <curl/curl.h>

namespace tovix::api {

struct ParsedUrl::Handle {
    CURLU* url { curl_url() };
    ~Handle()
    {
        if (url)
            curl_url_cleanup(url);
    }
};

namespace {

std::string lower_ascii(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return text;
}

std::optional<std::string> part(CURLU* url, CURLUPart which, unsigned flags = 0)
{
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK || !text)
        return std::nullopt;
    std::string value = text;
    curl_free(text);
    return value;
}

// Lets a URL with a scheme curl can't transfer still parse, so the caller gets to see that scheme.
constexpr unsigned parse_flags = CURLU_NON_SUPPORT_SCHEME;

}

std::expected<ParsedUrl, std::string> ParsedUrl::parse(std::string_view text)
{
    auto handle = std::make_shared<Handle>();
    if (!handle->url)
        return std::unexpected("out of memory");
    std::string owned(text);
    // c_str() would be cut at an embedded NUL and only the front part would be parsed.
    if (owned.find('\0') != std::string::npos)
        return std::unexpected(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    if (auto code = curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), parse_flags); code != CURLUE_OK)
        return std::unexpected(curl_url_strerror(code));
    return from_handle(std::move(handle));
}

std::expected<ParsedUrl, std::string> ParsedUrl::from_handle(std::shared_ptr<Handle> handle)
{
    ParsedUrl parsed;
    parsed.m_scheme = lower_ascii(part(handle->url, CURLUPART_SCHEME).value_or(""));
    if (auto host = part(handle->url, CURLUPART_HOST); host && !host->empty()) {
        std::string lowered = lower_ascii(*host);
        if (lowered != *host)
            curl_url_set(handle->url, CURLUPART_HOST, lowered.c_str(), 0);
        parsed.m_host = std::move(lowered);
    }
    if (auto port = part(handle->url, CURLUPART_PORT)) {
        unsigned long value = std::stoul(*port);
        if (value > 65535)
            return std::unexpected(curl_url_strerror(CURLUE_BAD_PORT_NUMBER));
        parsed.m_port = static_cast<uint16_t>(value);
    }
    parsed.m_text = part(handle->url, CURLUPART_URL).value_or("");
    parsed.m_handle = std::move(handle);
    return parsed;
}

std::optional<uint16_t> ParsedUrl::port_or_default() const
{
    if (m_port)
        return m_port;
    if (m_scheme == "http" || m_scheme == "ws")
        return 80;
    if (m_scheme == "https" || m_scheme == "wss")
        return 443;
    if (m_scheme == "ftp")
        return 21;
    return std::nullopt;
}

std::expected<ParsedUrl, std::string> ParsedUrl::join(std::string_view location) const
{
    auto handle = std::make_shared<Handle>();
    // Handle starts with an empty CURLU, which must be freed before the copy takes its place.
    curl_url_cleanup(handle->url);
    handle->url = curl_url_dup(m_handle->url);
    if (!handle->url)
        return std::unexpected("out of memory");
    std::string owned(location);
    if (owned.find('\0') != std::string::npos)
        return std::unexpected(curl_url_strerror(CURLUE_MALFORMED_INPUT));
    if (auto code = curl_url_set(handle->url, CURLUPART_URL, owned.c_str(), parse_flags); code != CURLUE_OK)
        return std::unexpected(curl_url_strerror(code));
    return from_handle(std::move(handle));
}

// Null when curl can't allocate the copy.
void* ParsedUrl::duplicate_handle() const
{
    return curl_url_dup(m_handle->url);
}

}
