#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovix::webview {

class SchemeResponder;

// One request of a custom scheme, as the handler sees it. Header names are
// held in lower case with one value each (a repeated header keeps its last
// value); the body is read whole.
struct SchemeRequest {
    std::string method { "GET" };
    std::string uri;
    std::string scheme;
    std::string authority;
    std::string path;
    std::string query;
    std::map<std::string, std::string> headers;
    std::vector<std::uint8_t> body;
};

// Response headers: every value of a name kept, names in the order they were
// first added (compared without regard to case), values in insertion order.
class ResponseHeaders {
public:
    void add(std::string_view name, std::string_view value);
    std::string const* first(std::string_view name) const;
    auto begin() const { return m_entries.begin(); }
    auto end() const { return m_entries.end(); }
    bool empty() const { return m_entries.empty(); }

private:
    std::vector<std::pair<std::string, std::vector<std::string>>> m_entries;
};

// The answer to one scheme request. The body is either owned or borrowed from
// storage that lives for the whole run (the embedded assets).
struct SchemeResponse {
    std::uint16_t status { 200 };
    ResponseHeaders headers;
    std::vector<std::uint8_t> owned_body;
    std::span<std::uint8_t const> static_body;

    std::span<std::uint8_t const> body() const { return owned_body.empty() ? static_body : std::span<std::uint8_t const>(owned_body); }
};

// Called on the main thread for every request of a registered scheme, with the
// id of the requesting view ("" when unknown). It must not block: it answers
// through the responder, from any thread, whenever it likes.
using SchemeHandler = std::function<void(std::string const& view_id, SchemeRequest request, SchemeResponder responder)>;

}
