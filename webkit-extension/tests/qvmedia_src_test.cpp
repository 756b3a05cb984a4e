// The qvmediasrc element against a scripted main program: opens, reuse of a
// connection, skips, reconnects, the end of a resource, flushes and the
// errors it posts.

#include "element_fixture.h"

#include <atomic>
#include <dirent.h>
#include <fstream>
#include <gst/base/gstbasesrc.h>

using namespace qvmedia_test;
using namespace std::chrono_literals;

namespace {

::testing::Environment* const s_environment = ::testing::AddGlobalTestEnvironment(new MainContextEnvironment);

// Each test starts with an empty log and a responder that hangs up at once, until the test
// installs its own. TearDown runs after the test's Source is destroyed, so responders blocked on
// its sockets see them close and can be joined.
class QvMediaSrcTest : public ::testing::Test {
protected:
    FakeMainProgram& program = FakeMainProgram::instance();

    void SetUp() override { program.reset({}); }
    void TearDown() override { program.reset({}); }

    // In the order the messages arrived, which shows both how many connections were made and where
    // each began.
    std::vector<std::uint64_t> open_offsets()
    {
        std::vector<std::uint64_t> offsets;
        for (auto const& open : program.opens())
            offsets.push_back(open.offset);
        return offsets;
    }
};

// Looks through the names the kernel keeps for this process's threads. Linux stores at most 15
// characters, so a longer name would never match; "qvmedia-start" has 13.
bool thread_named(std::string const& name)
{
    DIR* tasks = opendir("/proc/self/task");
    bool found = false;
    while (dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            found = true;
    }
    closedir(tasks);
    return found;
}

// The header carries the total, so the element can tell the end by itself: 4096 + 4096 + 1808 =
// 10000, and the read after that needs no answer from the program.
TEST_F(QvMediaSrcTest, ReadsInOrderOnOneConnectionAndEndsAtTheKnownSize)
{
    auto const body = pattern(10000);
    program.reset(serve(body, body.size()));
    Source source;
    ASSERT_NE(source.play(), GST_STATE_CHANGE_FAILURE);
    auto drained = source.drain();

    ASSERT_TRUE(drained.eos);
    EXPECT_FALSE(drained.error);
    EXPECT_EQ(drained.bytes, body);
    // The base class's 4096-byte blocks; the last one is clipped at the size.
    EXPECT_EQ(drained.sizes, (std::vector<std::size_t> { 4096, 4096, 1808 }));
    EXPECT_EQ(drained.offsets, (std::vector<std::uint64_t> { 0, 4096, 8192 }));
    EXPECT_EQ(source.size(), 10000u);
    // The end is known: no further connection is asked for.
    EXPECT_EQ(open_offsets(), (std::vector<std::uint64_t> { 0 }));
    EXPECT_EQ(program.opens()[0].uri, s_test_uri);
    EXPECT_TRUE(program.opens()[0].on_main_context);
}

// A missing location has to show in the state change itself, before any message goes out, so there
// is no stream to drain here.
TEST_F(QvMediaSrcTest, StartWithoutUriFailsAndSendsNothing)
{
    Source source(nullptr);
    EXPECT_EQ(source.play(), GST_STATE_CHANGE_FAILURE);
    EXPECT_TRUE(program.opens().empty());
}

// The responder holds the first header back until release is set. If starting waited for that
// header, play() could not return, because release is set only after it.
TEST_F(QvMediaSrcTest, StartAnswersAtOnceAndCompletesFromTheStartThread)
{
    std::atomic<bool> release = false;
    auto const body = pattern(5000);
    auto const answer = serve(body, body.size());
    program.reset([&](Open const& open) {
        while (!release)
            g_usleep(1000);
        answer(open);
    });
    Source source;
    // The state change returns while the first header is still outstanding.
    ASSERT_NE(source.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(program.wait_for_opens(1));
    // Checked before the release, as the thread may be gone once the header has been answered.
    EXPECT_TRUE(thread_named("qvmedia-start"));
    release = true;
    auto drained = source.drain();
    EXPECT_TRUE(drained.eos);
    EXPECT_EQ(drained.bytes, body);
}

TEST_F(QvMediaSrcTest, AnUnknownTotalLeavesNoSizeAndTheDataEndsTheStream)
{
    // {200, 0} and the whole body, then for the next opens either what the
    // program answers past the end (416), or a header with nothing after it.
    struct Case {
        char const* name;
        std::uint64_t past_end_status;
        std::size_t opens;
    };
    // Both cases read 9000 bytes, see the connection end and ask again at 9000. A 416 there
    // settles the end, making 2 opens. A header with no body does not, so the element tries 9000
    // once more before it accepts the end: opens at 0, 9000 and 9000.
    for (auto const& c : { Case { "416 at the current position", 416, 2 }, Case { "empty answers", 200, 3 } }) {
        SCOPED_TRACE(c.name);
        auto const body = pattern(9000);
        program.reset([&](Open const& open) {
            if (open.offset >= body.size()) {
                write_header(open.socket, c.past_end_status, 0);
                return;
            }
            if (write_header(open.socket, open.offset == 0 ? 200 : 206, 0))
                write_body(open.socket, body, open.offset, body.size());
        });
        Source source;
        ASSERT_NE(source.play(), GST_STATE_CHANGE_FAILURE);
        auto drained = source.drain();
        EXPECT_TRUE(drained.eos);
        EXPECT_FALSE(drained.error);
        EXPECT_EQ(drained.bytes, body);
        // A total of 0 means unknown, so the duration query must fail rather than answer 0 or the
        // 9000 bytes that were read.
        EXPECT_EQ(source.size(), std::nullopt);
        EXPECT_EQ(program.opens().size(), c.opens);
        EXPECT_EQ(program.opens().back().offset, 9000u);
    }
}

TEST_F(QvMediaSrcTest, AShortBodyIsDeliveredThenReadOnFromANewConnection)
{
    // The first answer stops at 5000 of 10000; the second, from 5000, gives a
    // total of 0 (unknown), which must not wipe the size already known.
    auto const body = pattern(10000);
    program.reset([&](Open const& open) {
        // The index, not the offset, picks the answer, so the first connection is cut short
        // whatever the element asks for.
        if (open.index == 0) {
            if (write_header(open.socket, 200, body.size()))
                write_body(open.socket, body, 0, 5000);
            return;
        }
        if (write_header(open.socket, 206, 0))
            write_body(open.socket, body, open.offset, body.size());
    });
    Source source;
    ASSERT_NE(source.play(), GST_STATE_CHANGE_FAILURE);
    auto drained = source.drain();

    ASSERT_TRUE(drained.eos);
    EXPECT_EQ(drained.bytes, body);
    // The second block gets only 904 bytes, since 4096 + 904 = 5000 is where the first connection
    // ends, and it is delivered short. The new connection starts at 5000 and gives 4096, then the
    // last 904 up to 10000.
    EXPECT_EQ(drained.sizes, (std::vector<std::size_t> { 4096, 904, 4096, 904 }));
    EXPECT_EQ(open_offsets(), (std::vector<std::uint64_t> { 0, 5000 }));
    EXPECT_EQ(source.size(), 10000u);
}

// With a known size, an early end is a failure and not EOS. The old connection ends at 5000, and
// two new ones bring a header but no byte; at that point the element gives up.
TEST_F(QvMediaSrcTest, ThreeEmptyAttemptsBeforeTheKnownSizeAreAnError)
{
    auto const body = pattern(10000);
    program.reset([&](Open const& open) {
        // Every open gets a valid header, but only the first gets any data, so the later attempts
        // fail for lack of bytes and not for a bad status.
        if (write_header(open.socket, open.index == 0 ? 200 : 206, body.size()) && open.index == 0)
            write_body(open.socket, body, 0, 5000);
    });
    Source source;
    ASSERT_NE(source.play(), GST_STATE_CHANGE_FAILURE);
    auto drained = source.drain();

    ASSERT_TRUE(drained.error);
    EXPECT_EQ(drained.error->domain, GST_RESOURCE_ERROR);
    EXPECT_EQ(drained.error->code, GST_RESOURCE_ERROR_READ);
    // GStreamer puts the source file, function and element path in front of the debug text, so
    // only its end is compared.
    EXPECT_TRUE(drained.error->debug.ends_with("stream ended at 5000 of 10000")) << drained.error->debug;
    EXPECT_NE(drained.error->debug.find("qv_media_src_create"), std::string::npos);
    // What was read before the failure still has to reach the sink side.
    EXPECT_EQ(drained.bytes.size(), 5000u);
    // The reused connection was the first of the three attempts.
    EXPECT_EQ(open_offsets(), (std::vector<std::uint64_t> { 0, 5000, 5000 }));
}

// Each case answers the first open in one way and expects one error. A status from the program is
// mapped to a code by its kind, while a connection that closes before a whole header arrives
// counts as no answer at all.
TEST_F(QvMediaSrcTest, RefusalsBecomeResourceErrors)
{
    auto header_only = [](std::uint64_t status) {
        return [status](Open const& open) { write_header(open.socket, status, 0); };
    };
    // The debug field is the end of the expected debug text; the function field is the C function
    // whose name GStreamer records in it as the place the error was posted.
    struct Case {
        char const* name;
        Responder answer;
        GstResourceError code;
        char const* debug;
        char const* function;
    };
    std::vector<Case> const cases = {
        { "404", header_only(404), GST_RESOURCE_ERROR_NOT_FOUND, "HTTP 404", "fail_with_status" },
        { "410", header_only(410), GST_RESOURCE_ERROR_NOT_FOUND, "HTTP 410", "fail_with_status" },
        { "401", header_only(401), GST_RESOURCE_ERROR_NOT_AUTHORIZED, "HTTP 401", "fail_with_status" },
        { "403", header_only(403), GST_RESOURCE_ERROR_NOT_AUTHORIZED, "HTTP 403", "fail_with_status" },
        { "400", header_only(400), GST_RESOURCE_ERROR_READ, "HTTP 400", "fail_with_status" },
        { "502", header_only(502), GST_RESOURCE_ERROR_READ, "HTTP 502", "fail_with_status" },
        { "8-byte header",
            [](Open const& open) {
                // Half of the 16-byte header, followed by the close when the responder returns.
                std::uint64_t status = 200;
                write_all(open.socket, &status, sizeof status);
            },
            GST_RESOURCE_ERROR_OPEN_READ, "no answer for offset 0", "open_at" },
        { "message dropped", [](Open const&) {}, GST_RESOURCE_ERROR_OPEN_READ, "no answer for offset 0", "open_at" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        program.reset(c.answer);
        Source source;
        // The result is ignored because starting completes on another thread; the error on the bus
        // is what counts.
        source.play();
        auto error = source.wait_for_error();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, GST_RESOURCE_ERROR);
        EXPECT_EQ(error->code, c.code);
        // GStreamer's own text for the code; ours goes into the debug text.
        gchar* standard = gst_error_get_message(GST_RESOURCE_ERROR, c.code);
        EXPECT_EQ(error->message, standard);
        g_free(standard);
        EXPECT_TRUE(error->debug.ends_with(c.debug)) << error->debug;
        EXPECT_TRUE(error->debug.starts_with("webkit-extension/qvmedia(")) << error->debug;
        EXPECT_NE(error->debug.find(std::string(c.function) + " ()"), std::string::npos) << error->debug;
        // One refusal posts one error, so nothing may be left on the bus.
        EXPECT_EQ(source.pending_error(), std::nullopt);
    }
}

// A flush has to break a read that is waiting for a header, without an error, and the next read
// has to open again even though the offset is the same. Otherwise the cancelled connection could
// be taken for a usable one.
TEST_F(QvMediaSrcTest, AFlushDuringTheHeaderReadPostsNothingAndReopensAtTheSameOffset)
{
    // The first answer stops at 4096; the reopen at 4096 is never answered
    // until the seek's flush has cancelled it.
    auto const body = pattern(12000);
    std::atomic<bool> hung_up = false;
    program.reset([&](Open const& open) {
        if (open.index == 0) {
            if (write_header(open.socket, 200, body.size()))
                write_body(open.socket, body, 0, 4096);
        } else if (open.index == 1) {
            // Sends nothing, so the element stays in its header read until it closes the socket
            // itself.
            hung_up = wait_for_hang_up(open.socket);
        } else {
            serve(body, body.size())(open);
        }
    });
    Source source;
    ASSERT_NE(source.play(), GST_STATE_CHANGE_FAILURE);
    ASSERT_TRUE(program.wait_for_opens(2));
    // The second open is logged before the element waits for its header; the pause gives the
    // streaming thread time to get into that wait.
    g_usleep(50000);

    // Back to the very offset whose header is outstanding.
    ASSERT_TRUE(gst_harness_push_upstream_event(source.harness(),
        gst_event_new_seek(1.0, GST_FORMAT_BYTES, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, 4096, GST_SEEK_TYPE_NONE, -1)));
    auto drained = source.drain();

    EXPECT_TRUE(drained.eos);
    EXPECT_FALSE(drained.error);
    EXPECT_EQ(open_offsets(), (std::vector<std::uint64_t> { 0, 4096, 4096 }));
    EXPECT_TRUE(hung_up);
    std::vector<std::uint8_t> const tail(body.begin() + 4096, body.end());
    // The block sent before the seek may or may not still be queued in the harness, so only the
    // last 12000 - 4096 = 7904 bytes are compared.
    ASSERT_GE(drained.bytes.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), drained.bytes.end() - static_cast<std::ptrdiff_t>(tail.size())));
}

// Stopping must interrupt the start thread's wait for a header, succeed at once and post no error,
// since the cancellation was asked for.
TEST_F(QvMediaSrcTest, StoppingWhileTheFirstHeaderIsOutstandingReleasesTheSocket)
{
    std::atomic<bool> hung_up = false;
    program.reset([&](Open const& open) { hung_up = wait_for_hang_up(open.socket); });
    {
        Source source;
        ASSERT_NE(source.play(), GST_STATE_CHANGE_FAILURE);
        ASSERT_TRUE(program.wait_for_opens(1));
        EXPECT_EQ(gst_element_set_state(source.element(), GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
        EXPECT_EQ(source.pending_error(), std::nullopt);
    }
    // Joins the responder, so hung_up has its final value before it is read. Had the element kept
    // its socket open, this would take the full 20 seconds and leave it false.
    program.reset({});
    EXPECT_TRUE(hung_up);
}

// Pull mode reaches the forward skip directly; the player's push mode drops
// the connection on every seek.
class PulledSource {
public:
    // Uses neither harness nor bus: the pad is driven by hand from READY, and errors show only as
    // failed pulls.
    PulledSource()
    {
        m_element = gst_element_factory_make("qvmediasrc", nullptr);
        g_object_set(m_element, "location", s_test_uri, nullptr);
        m_pad = gst_element_get_static_pad(m_element, "src");
        gst_element_set_state(m_element, GST_STATE_READY);
    }
    ~PulledSource()
    {
        // The pad is deactivated before the state change, undoing activate() in reverse order, and
        // the references are dropped last.
        gst_pad_activate_mode(m_pad, GST_PAD_MODE_PULL, FALSE);
        gst_element_set_state(m_element, GST_STATE_NULL);
        gst_object_unref(m_pad);
        gst_object_unref(m_element);
    }
    // Activation may return while the start is still going on, so this also waits for the start to
    // finish. The start opens a connection at offset 0, which the first pull can then use.
    bool activate()
    {
        return gst_pad_activate_mode(m_pad, GST_PAD_MODE_PULL, TRUE)
            && gst_base_src_start_wait(GST_BASE_SRC(m_element)) == GST_FLOW_OK;
    }
    // Runs the read on the calling thread, so the caller decides the exact order of offsets. Any
    // result other than OK gives an empty vector, which callers detect by its size.
    std::vector<std::uint8_t> pull(std::uint64_t offset, guint length)
    {
        GstBuffer* buffer = nullptr;
        std::vector<std::uint8_t> bytes;
        if (gst_pad_get_range(m_pad, offset, length, &buffer) != GST_FLOW_OK)
            return bytes;
        GstMapInfo map;
        gst_buffer_map(buffer, &map, GST_MAP_READ);
        bytes.assign(map.data, map.data + map.size);
        gst_buffer_unmap(buffer, &map);
        gst_buffer_unref(buffer);
        return bytes;
    }
    GstElement* element() const { return m_element; }

private:
    GstElement* m_element;
    GstPad* m_pad;
};

// The first block leaves the connection at 4096, so the second, at 528384, is a gap of 524288 and
// reads on from there. That leaves it at 532480; the third block, at 1056769, is 524289 ahead and
// reopens.
TEST_F(QvMediaSrcTest, ForwardJumpsUpTo512KiBAreSkippedOnTheOpenConnection)
{
    auto const body = pattern(3 * 1024 * 1024);
    program.reset(serve(body, body.size()));
    PulledSource source;
    ASSERT_TRUE(source.activate());
    // A failed ASSERT leaves only this lambda, not the test, but it does keep the comparison below
    // from running on a short block.
    auto expect_block = [&](std::uint64_t offset) {
        auto got = source.pull(offset, 4096);
        ASSERT_EQ(got.size(), 4096u);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin() + static_cast<std::ptrdiff_t>(offset))) << offset;
    };

    expect_block(0);
    expect_block(4096 + 524288); // a gap of exactly 512 KiB: skipped
    EXPECT_EQ(open_offsets(), (std::vector<std::uint64_t> { 0 }));
    std::uint64_t const next = 4096 + 524288 + 4096 + 524289; // one byte more: a new connection
    expect_block(next);
    expect_block(4096); // backwards: a new connection
    EXPECT_EQ(open_offsets(), (std::vector<std::uint64_t> { 0, next, 4096 }));
}

TEST_F(QvMediaSrcTest, TheUriCanChangeWhileConnectionsOpen)
{
    // Another thread replaces the location while the streaming thread opens
    // connection after connection; every open carries one whole URI.
    auto const body = pattern(64 * 1024);
    program.reset(serve(body, body.size()));
    PulledSource source;
    ASSERT_TRUE(source.activate());
    // Differs from the first URI in length as well as content, so a mixture of the two would match
    // neither.
    std::string const other = std::string(s_test_uri) + "Zg";
    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; !done; ++i)
            g_object_set(source.element(), "location", i % 2 ? s_test_uri : other.c_str(), nullptr);
    });
    // The 32 offsets run from 32768 down to 1024. After a pull the connection stands 512 bytes
    // past its offset, so each later pull goes backwards and opens anew: 31 opens, plus the one
    // from the start.
    for (std::uint64_t offset = 32768; offset > 0; offset -= 1024)
        EXPECT_EQ(source.pull(offset, 512).size(), 512u);
    done = true;
    // The writer uses the element, so it has to finish before the element is destroyed.
    writer.join();
    for (auto const& open : program.opens()) {
        EXPECT_TRUE(open.uri == s_test_uri || open.uri == other) << open.uri;
        // Sent from the main thread, not from the streaming thread that asked.
        EXPECT_TRUE(open.on_main_context);
    }
    // The first jump, 32 KiB ahead of the start's connection, is skipped.
    EXPECT_EQ(program.opens().size(), 32u);
}

// Asked of an element that was never started, so the answer cannot depend on a connection. Push is
// the only mode offered; PulledSource gets pull mode by activating the pad directly, without
// consulting this query.
TEST_F(QvMediaSrcTest, TheSchedulingAnswerIsPushOnlySeekableAndSequential)
{
    Source source;
    GstQuery* query = gst_query_new_scheduling();
    ASSERT_TRUE(gst_element_query(source.element(), query));
    GstSchedulingFlags flags;
    gint minimum = 0;
    gint maximum = 0;
    // Starts at 7 so that the 0 expected below must have come from the query.
    gint align = 7;
    gst_query_parse_scheduling(query, &flags, &minimum, &maximum, &align);
    EXPECT_EQ(flags, GST_SCHEDULING_FLAG_SEEKABLE | GST_SCHEDULING_FLAG_SEQUENTIAL);
    EXPECT_EQ(minimum, 1);
    // GStreamer uses -1 for no upper limit on the size of a request.
    EXPECT_EQ(maximum, -1);
    EXPECT_EQ(align, 0);
    ASSERT_EQ(gst_query_get_n_scheduling_modes(query), 1u);
    EXPECT_EQ(gst_query_parse_nth_scheduling_mode(query, 0), GST_PAD_MODE_PUSH);
    gst_query_unref(query);
}

}
