/*
 * Turns the head of a browser request into a sign-in callback and builds the HTTP answers as text.
 * `parse_redirect_request` takes the first line, splits it into words, lets libcurl separate path
 * and query, and then decodes the query into name and value pairs. The text helpers share one
 * UTF-8 decoder, `next_code_point`, and mostly return views into their input, so that input must
 * outlive the results. A head that fails a required step gives an empty optional, without a
 * reason.
 */
#include "src/signin/redirect_request.h"

#include "runtime/percent_decoding.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace tovix::signin {

namespace {

// Measured in bytes on the decoded and trimmed value, so percent escapes in the request do not use
// it up.
constexpr std::size_t s_max_value_bytes = 200;
constexpr std::size_t s_max_done_bytes = 500;

// Decodes one UTF-8 sequence at `text[i]`; a broken one gives U+FFFD and
// consumes one byte.
char32_t next_code_point(std::string_view text, std::size_t& i, bool& valid)
{
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
    unsigned char lead = byte(i);
    valid = true;
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = 0;
    char32_t cp = 0;
    char32_t min = 0;
    // The lead byte gives the length, the first payload bits and the smallest code point that
    // needs that length. E2 82 AC starts with 2 and grows to 0x82, then to 0x20AC. Stray
    // continuation bytes and leads from F8 up leave `length` at 0.
    if ((lead & 0xe0) == 0xc0) {
        length = 2, cp = lead & 0x1f, min = 0x80;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, cp = lead & 0x0f, min = 0x800;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, cp = lead & 0x07, min = 0x10000;
    }
    if (length == 0 || i + length > text.size()) {
        valid = false;
        ++i;
        return 0xfffd;
    }
    for (int k = 1; k < length; ++k) {
        unsigned char c = byte(i + k);
        if ((c & 0xc0) != 0x80) {
            valid = false;
            // Steps over the lead only, so the bytes after it are read afresh: E2 82 41 gives
            // U+FFFD twice and then "A", and the valid letter is not swallowed.
            ++i;
            return 0xfffd;
        }
        cp = (cp << 6) | (c & 0x3f);
    }
    // Refuses overlong forms, surrogates and values past the Unicode range. C0 AF, for example,
    // decodes to 0x2F, which is below the minimum of 0x80 for two bytes.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        valid = false;
        ++i;
        return 0xfffd;
    }
    i += length;
    return cp;
}

bool is_unicode_space(char32_t cp)
{
    return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680
        || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f
        || cp == 0x3000;
}

// Splits valid UTF-8 text into (byte offset, length, code point) steps.
struct Step {
    std::size_t at;
    std::size_t length;
    char32_t cp;
};

std::vector<Step> steps_of(std::string_view text)
{
    std::vector<Step> steps;
    std::size_t i = 0;
    while (i < text.size()) {
        bool valid = true;
        std::size_t start = i;
        char32_t cp = next_code_point(text, i, valid);
        // A broken byte becomes a step of length 1 with U+FFFD, so the steps cover the text
        // without gaps.
        steps.push_back({ start, i - start, cp });
    }
    return steps;
}

std::string_view trim_unicode_space(std::string_view text)
{
    auto steps = steps_of(text);
    std::size_t first = 0;
    while (first < steps.size() && is_unicode_space(steps[first].cp))
        ++first;
    std::size_t last = steps.size();
    while (last > first && is_unicode_space(steps[last - 1].cp))
        --last;
    if (first == last)
        return {};
    // Cuts by byte offsets, not step counts: for U+3000, "ab" and a space, the kept steps start at
    // bytes 3 and 4, giving `substr(3, 2)`.
    return text.substr(steps[first].at, steps[last - 1].at + steps[last - 1].length - steps[first].at);
}

std::vector<std::string_view> split_on_unicode_space(std::string_view text)
{
    std::vector<std::string_view> words;
    std::optional<std::size_t> word_start;
    for (auto const& step : steps_of(text)) {
        if (is_unicode_space(step.cp)) {
            // `word_start` is empty between words, so a run of several spaces adds no empty word.
            if (word_start)
                words.push_back(text.substr(*word_start, step.at - *word_start));
            word_start.reset();
        } else if (!word_start) {
            word_start = step.at;
        }
    }
    if (word_start)
        words.push_back(text.substr(*word_start));
    return words;
}

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view text)
{
    // Unescapes first, because one character's UTF-8 bytes may be spread over several escapes.
    return lossy_utf8(percent_decode(text, PlusSign::Space));
}

struct QueryPair {
    std::string name;
    std::string value;
};

std::vector<QueryPair> form_pairs(std::string_view query)
{
    std::vector<QueryPair> pairs;
    while (!query.empty()) {
        auto amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view {} : query.substr(amp + 1);
        if (piece.empty())
            continue;
        auto eq = piece.find('=');
        // Splitting comes before decoding, so an escaped "&" or "=" stays inside its value. Only
        // the first "=" separates: "code=a=b" has the value "a=b", and a bare "code" has an empty
        // one.
        pairs.push_back({ form_decode(piece.substr(0, eq)), eq == std::string_view::npos ? std::string {} : form_decode(piece.substr(eq + 1)) });
    }
    return pairs;
}

struct CurlUrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct ParsedTarget {
    std::string path;
    std::optional<std::string> query;
};

// The path and query of "http://127.0.0.1" + target, as a URL parser sees
// them (dot segments resolved, fragment dropped).
std::optional<ParsedTarget> parse_target(std::string_view target)
{
    std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
    if (!url)
        return std::nullopt;
    std::string text = "http://127.0.0.1" + std::string(target);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
        return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        // libcurl allocates the string, so it is copied and released with `curl_free`. Without a
        // decoding flag the query stays escaped, and `form_pairs` decodes it exactly once.
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value)
            return std::nullopt;
        std::string copy(value);
        curl_free(value);
        return copy;
    };
    auto host = part(CURLUPART_HOST);
    if (!host || *host != "127.0.0.1")
        return std::nullopt;
    auto path = part(CURLUPART_PATH);
    if (!path)
        return std::nullopt;
    return ParsedTarget { *path, part(CURLUPART_QUERY) };
}

std::string response(std::string_view status_line, std::initializer_list<std::string> headers, std::string_view body = {})
{
    std::string out(status_line);
    out += "\r\n";
    for (auto const& header : headers)
        out += header + "\r\n";
    out += "\r\n";
    out += body;
    return out;
}

}

std::string lossy_utf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        bool valid = true;
        std::size_t start = i;
        next_code_point(bytes, i, valid);
        if (valid)
            out.append(bytes.substr(start, i - start));
        else
            out += "\xef\xbf\xbd";
    }
    return out;
}

nlohmann::ordered_json SignInCallback::to_json() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["provider"] = provider;
    json["code"] = code ? nlohmann::ordered_json(*code) : nlohmann::ordered_json(nullptr);
    json["error"] = error ? nlohmann::ordered_json(*error) : nlohmann::ordered_json(nullptr);
    return json;
}

bool check_done_url(std::string_view text)
{
    if (!text.starts_with("https://") && !text.starts_with("http://"))
        return false;
    if (text.size() > s_max_done_bytes)
        return false;
    for (auto const& step : steps_of(text)) {
        // Tests code points, not bytes, as continuation bytes from 80 to 9F are normal within
        // letters. A CR or LF let through here would break the Location header that later carries
        // this text.
        if (step.cp < 0x20 || (step.cp >= 0x7f && step.cp <= 0x9f))
            return false;
    }
    return true;
}

std::optional<RedirectRequest> parse_redirect_request(std::string_view head)
{
    // Only the request line matters; the header lines are ignored. A head without a line feed is
    // taken as one line.
    auto line_end = head.find('\n');
    std::string_view line = head.substr(0, line_end);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    if (line.empty())
        return std::nullopt;
    auto words = split_on_unicode_space(line);
    if (words.size() < 2 || words[0] != "GET")
        return std::nullopt;
    auto target = parse_target(words[1]);
    if (!target)
        return std::nullopt;

    RedirectRequest request;
    if (target->path == "/google")
        request.callback.provider = "google";
    else if (target->path == "/apple")
        request.callback.provider = "apple";
    else
        return std::nullopt;
    if (!target->query)
        return std::nullopt;

    auto pairs = form_pairs(*target->query);
    // The last usable value of a repeated name wins, and an unusable one does not clear it:
    // "code=a&code=b" gives "b", while "code=a&code=" keeps "a".
    for (auto const& pair : pairs) {
        auto value = trim_unicode_space(pair.value);
        if (value.empty() || value.size() > s_max_value_bytes)
            continue;
        if (pair.name == "code")
            request.callback.code = std::string(value);
        else if (pair.name == "error")
            request.callback.error = std::string(value);
    }
    if (!request.callback.code && !request.callback.error)
        return std::nullopt;
    // Here the first "done" decides, even when it is refused: a later valid one is not tried, and
    // the request still succeeds without it.
    for (auto const& pair : pairs) {
        if (pair.name == "done") {
            if (check_done_url(pair.value))
                request.done = pair.value;
            break;
        }
    }
    return request;
}

std::string not_found_response()
{
    return response("HTTP/1.1 404 Not Found", { "Content-Length: 0", "Connection: close" });
}

std::string close_window_response()
{
    static constexpr std::string_view body = "You can close this window and go back to the app.";
    return response("HTTP/1.1 200 OK",
        { "Content-Type: text/plain; charset=utf-8", "Cache-Control: no-store", "Content-Length: " + std::to_string(body.size()), "Connection: close" },
        body);
}

// Writes `location` into the header unescaped, so callers must pass text that `check_done_url` has
// accepted, as `done` has.
std::string redirect_response(std::string_view location)
{
    return response("HTTP/1.1 302 Found", { "Location: " + std::string(location), "Cache-Control: no-store", "Content-Length: 0", "Connection: close" });
}

}
