/*
 * Checks the steps between WebKit and a scheme handler that need no web view: filtering request
 * headers, reading the body, grouping response headers, and the error texts. The body test reads
 * from a small GInputStream type whose behaviour comes from a shared state pointer, set for each
 * case before its stream is made.
 */
#include "webview/custom_scheme.h"
#include "webview/scheme_responder.h"
#include "webview/webview_error.h"

#include <gtest/gtest.h>

using namespace tovix::webview;

// A name that is empty or holds a space drops the header, and so does a control byte in the value,
// 0x7f included. Tabs and bytes above 0x7f pass. X-A and x-a share one key, so 2 replaces 1.
TEST(SchemeRequestHeaders, TokensOnlyLowerCaseLastValueWins)
{
    std::map<std::string, std::string> headers;
    copy_request_header(headers, "X-A", "1");
    copy_request_header(headers, "x-a", "2");
    copy_request_header(headers, "Range", "bytes=0-");
    // The literal is split because a hexadecimal escape takes every digit that follows: "\x01b"
    // would be the single byte 0x1b.
    copy_request_header(headers, "Bad", std::string("a\x01" "b"));
    copy_request_header(headers, "Del", "a\x7f");
    copy_request_header(headers, "Tab", "a\tb\xc3\xa9");
    copy_request_header(headers, "bad name", "v");
    copy_request_header(headers, "", "v");
    std::map<std::string, std::string> const expected {
        { "x-a", "2" },
        { "range", "bytes=0-" },
        { "tab", "a\tb\xc3\xa9" },
    };
    EXPECT_EQ(headers, expected);
}

namespace {

// A stream that hands out its bytes in fixed-size pieces and can fail on a
// given read, to show the body is read to the end and never truncated.
struct PieceStream {
    // GObject needs the parent structure first, so that a pointer to the stream is also a valid
    // GInputStream pointer.
    GInputStream parent_instance;
};
struct PieceStreamClass {
    GInputStreamClass parent_class;
};

// Reads are counted from 1 before the comparison, so a fail_on_read of 0 never fails.
struct PieceState {
    std::string data;
    std::size_t piece;
    int fail_on_read;
    std::size_t offset { 0 };
    int reads { 0 };
};

// Points at a local of the running case, so it is valid only while that case's stream is in use.
PieceState* s_state;

gssize piece_read(GInputStream*, void* buffer, gsize count, GCancellable*, GError** error)
{
    ++s_state->reads;
    if (s_state->reads == s_state->fail_on_read) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, "broken");
        return -1;
    }
    // Once all data is handed out this is 0, which GIO takes as the end of the stream. A short
    // piece is not the end, so the reader must go on until it gets 0.
    gsize const n = std::min({ count, s_state->piece, s_state->data.size() - s_state->offset });
    memcpy(buffer, s_state->data.data() + s_state->offset, n);
    s_state->offset += n;
    return static_cast<gssize>(n);
}

// The macro defines piece_stream_get_type and expects the two init functions below under exactly
// these names.
G_DEFINE_TYPE(PieceStream, piece_stream, G_TYPE_INPUT_STREAM)
void piece_stream_class_init(PieceStreamClass* klass) { G_INPUT_STREAM_CLASS(klass)->read_fn = piece_read; }
void piece_stream_init(PieceStream*) { }

}

TEST(SchemeRequestBody, ReadsToTheEndOfTheStreamAndFailsOnErrors)
{
    // In the last row two reads deliver bytes before the third fails. The result must be an error,
    // not the part read so far.
    struct Case {
        std::size_t length;
        std::size_t piece;
        int fail_on_read;
        bool ok;
    } const cases[] = {
        { 0, 1024, 0, true },
        { 1024, 1024, 0, true },
        { 2500, 1024, 0, true },
        { 5000, 600, 0, true },
        { 4000, 1024, 3, false },
    };
    for (auto const& c : cases) {
        std::string data;
        // The bytes run through all 256 values, zero included, so a body handled as
        // null-terminated text would not match.
        for (std::size_t i = 0; i < c.length; ++i)
            data.push_back(static_cast<char>(i * 31));
        PieceState state { data, c.piece, c.fail_on_read };
        s_state = &state;
        auto* stream = G_INPUT_STREAM(g_object_new(piece_stream_get_type(), nullptr));
        auto body = read_request_body(stream);
        // Released before the checks, since a failing ASSERT leaves the test at once.
        g_object_unref(stream);
        ASSERT_EQ(body.has_value(), c.ok) << c.length << "/" << c.piece;
        if (c.ok)
            EXPECT_EQ(std::string(body->begin(), body->end()), data) << c.length << "/" << c.piece;
        else
            EXPECT_EQ(body.error().kind(), WebviewError::Kind::GlibError);
    }
}

// The second cookie joins the first one's group although its case differs and another name came in
// between. The group keeps its place and its first spelling.
TEST(SchemeResponseHeaders, KeepEveryValueGroupedByFirstName)
{
    ResponseHeaders headers;
    headers.add("content-type", "video/mp4");
    headers.add("set-cookie", "a=1");
    headers.add("Accept-Ranges", "bytes");
    headers.add("Set-Cookie", "b=2");
    std::vector<std::pair<std::string, std::vector<std::string>>> got(headers.begin(), headers.end());
    std::vector<std::pair<std::string, std::vector<std::string>>> const expected {
        { "content-type", { "video/mp4" } },
        { "set-cookie", { "a=1", "b=2" } },
        { "Accept-Ranges", { "bytes" } },
    };
    EXPECT_EQ(got, expected);
    ASSERT_TRUE(headers.first("CONTENT-TYPE"));
    EXPECT_EQ(*headers.first("CONTENT-TYPE"), "video/mp4");
    EXPECT_TRUE(is_plain_header_value("video/mp4\tx"));
    EXPECT_FALSE(is_plain_header_value("caf\xc3\xa9"));
    EXPECT_FALSE(is_plain_header_value("a\nb"));
}

// Messages are compared in full, so a change of wording has to be made here too.
TEST(WebviewErrors, FixedTexts)
{
    EXPECT_EQ(WebviewError::duplicate_custom_protocol("qvmedia").message(), "Duplicate custom protocol 'qvmedia' registered on the WebViewBuilder");
    EXPECT_EQ(WebviewError::context_duplicate_custom_protocol("qvmedia").message(), "Duplicate custom protocol 'qvmedia' registered on the same web context on Linux");
    EXPECT_EQ(WebviewError::missing_manager().message(), "Fail to fetch security manager");
    EXPECT_EQ(WebviewError::init_script().message(), "Failed to initialize the script");
    EXPECT_TRUE(is_http_token("GET"));
    EXPECT_FALSE(is_http_token("G ET"));
    EXPECT_FALSE(is_http_token(""));
}
