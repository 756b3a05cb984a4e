#pragma once

// An absolute URL parsed once. The same parsed handle is checked by callers
// (allowed hosts) and handed to the transfer, so what was checked is what is
// fetched. Scheme and host come out in lower case.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovix::api {

class ParsedUrl {
public:
    // The error is the parser's own text.
    static std::expected<ParsedUrl, std::string> parse(std::string_view text);

    std::string const& scheme() const { return m_scheme; }
    // None when the URL has no host.
    std::optional<std::string> const& host() const { return m_host; }
    // The port written in the URL, if any.
    std::optional<uint16_t> explicit_port() const { return m_port; }
    // The written port, else the scheme's default (80/443 for http(s) and
    // ws(s), 21 for ftp), else none.
    std::optional<uint16_t> port_or_default() const;
    std::string const& text() const { return m_text; }

    // `location` resolved against this URL (a redirect target).
    std::expected<ParsedUrl, std::string> join(std::string_view location) const;

    // A private copy of the parser's handle (CURLU*) for one transfer; the
    // caller frees it with curl_url_cleanup.
    void* duplicate_handle() const;

private:
    struct Handle;
    static std::expected<ParsedUrl, std::string> from_handle(std::shared_ptr<Handle>);

    std::shared_ptr<Handle> m_handle;
    std::string m_scheme;
    std::optional<std::string> m_host;
    std::optional<uint16_t> m_port;
    std::string m_text;
};

}
