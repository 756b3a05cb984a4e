// qvmediasrc inside ordinary GStreamer pipelines: the URI lookup picks it for
// qvmedia: URIs, and an H.264 MP4 and a VP8 WebM decode to the end through it.

#include "element_fixture.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <unistd.h>

using namespace qvmedia_test;

namespace {

::testing::Environment* const s_environment = ::testing::AddGlobalTestEnvironment(new MainContextEnvironment);

// Two seconds at 30 frames per second. The same number sets how many frames are encoded and how
// many must reach the sink.
constexpr int s_frames = 60;

// Encodes a short clip with the same GStreamer plugins the page relies on.
std::vector<std::uint8_t> encode_clip(std::string const& encode_and_mux)
{
    // The process id keeps test programs running side by side from writing the same file. Clips
    // within one run can share the name because each is removed once read.
    auto const path = std::filesystem::temp_directory_path() / ("qvmedia-clip-" + std::to_string(getpid()));
    std::string const description = "videotestsrc num-buffers=" + std::to_string(s_frames)
        + " ! video/x-raw,width=160,height=120,framerate=30/1 ! " + encode_and_mux + " ! filesink location=" + path.string();
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    // A missing plugin ends up here; the empty result then fails the caller's size check.
    if (!pipeline) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return {};
    }
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    // The file is complete only at EOS, since a muxer such as mp4mux writes its index then.
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    EXPECT_TRUE(end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) << description;
    if (end)
        gst_message_unref(end);
    gst_object_unref(bus);
    // Going to NULL makes filesink close the file, so this has to come before the read below.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
    std::ifstream file(path, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::filesystem::remove(path);
    return bytes;
}

// What one run through the pipeline showed: either eos is set or error says why not. The frames
// are counted at the sink, after decoding, and source_factory names the element that was picked
// for the URI.
struct Played {
    bool eos = false;
    std::string error;
    int frames = 0;
    std::string source_factory;
};

// Builds the pipeline from the URI alone, so the choice of source element is left to GStreamer's
// lookup, and waits up to 60 seconds for EOS or an error. The signal handlers write to locals of
// this function, which is why the pipeline is stopped before it returns.
Played play_through_uridecodebin()
{
    GError* error = nullptr;
    // With sync=false the sink takes frames as fast as they are decoded instead of at 30 per
    // second, and it emits "handoff" only when signal-handoffs is on.
    std::string const description = std::string("uridecodebin name=decode uri=") + s_test_uri
        + " ! fakesink name=sink sync=false signal-handoffs=true";
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    Played played;
    if (!pipeline) {
        played.error = error->message;
        g_error_free(error);
        return played;
    }
    GstElement* decode = gst_bin_get_by_name(GST_BIN(pipeline), "decode");
    GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
    g_signal_connect(decode, "source-setup", G_CALLBACK(+[](GstElement*, GstElement* source, Played* out) {
        out->source_factory = GST_OBJECT_NAME(gst_element_get_factory(source));
    }), &played);
    // Counted on a streaming thread and read on this one, hence the atomic.
    std::atomic<int> frames = 0;
    g_signal_connect(sink, "handoff", G_CALLBACK(+[](GstElement*, GstBuffer*, GstPad*, std::atomic<int>* count) { ++*count; }), &frames);

    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(pipeline);
    GstMessage* end = gst_bus_timed_pop_filtered(bus, 60 * GST_SECOND, static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (end && GST_MESSAGE_TYPE(end) == GST_MESSAGE_EOS) {
        played.eos = true;
    } else if (end) {
        GError* failure = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(end, &failure, &debug);
        played.error = std::string(failure->message) + " / " + (debug ? debug : "");
        g_error_free(failure);
        g_free(debug);
    } else {
        played.error = "no end within 60 s";
    }
    if (end)
        gst_message_unref(end);
    // Stops the streaming threads, so the frame count read next is final and no handler runs after
    // the locals are gone.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    played.frames = frames;
    gst_object_unref(bus);
    gst_object_unref(sink);
    gst_object_unref(decode);
    gst_object_unref(pipeline);
    return played;
}

class QvMediaDecodeTest : public ::testing::Test {
protected:
    // Waits for responders still busy with the last clip and drops their log, so nothing carries
    // over into the next test.
    void TearDown() override { FakeMainProgram::instance().reset({}); }
};

// Checks the registration in two ways: the factory's rank and metadata as the registry reports
// them, then an element made from a URI, which works only if the scheme leads to a source that
// accepts it.
TEST_F(QvMediaDecodeTest, TheFactoryIsRegisteredAtPrimaryRankForQvmediaUris)
{
    GstElementFactory* factory = gst_element_factory_find("qvmediasrc");
    ASSERT_NE(factory, nullptr);
    EXPECT_EQ(gst_plugin_feature_get_rank(GST_PLUGIN_FEATURE(factory)), 256u);
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_LONGNAME), "Tovix media source");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS), "Source/Network");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_DESCRIPTION), "Reads qvmedia URIs from Tovix");
    EXPECT_STREQ(gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_AUTHOR), "Tovix");
    EXPECT_EQ(gst_element_factory_get_uri_type(factory), GST_URI_SRC);
    auto const* protocols = gst_element_factory_get_uri_protocols(factory);
    ASSERT_NE(protocols, nullptr);
    EXPECT_STREQ(protocols[0], "qvmedia");
    EXPECT_EQ(protocols[1], nullptr);
    gst_object_unref(factory);

    GstElement* made = gst_element_make_from_uri(GST_URI_SRC, s_test_uri, nullptr, nullptr);
    ASSERT_NE(made, nullptr);
    gchar* location = nullptr;
    g_object_get(made, "location", &location, nullptr);
    EXPECT_STREQ(location, s_test_uri);
    g_free(location);
    // Another scheme is refused and leaves the location as it was.
    g_object_set(made, "location", "https://example.test/clip.webm", nullptr);
    g_object_get(made, "location", &location, nullptr);
    EXPECT_STREQ(location, s_test_uri);
    g_free(location);
    gst_object_unref(made);
}

// Encodes each clip, serves it with its full size and plays it back. Only the first open's offset
// is checked, because a demuxer may seek: mp4mux by default puts the index after the media data,
// so reading it first takes further opens.
TEST_F(QvMediaDecodeTest, UridecodebinPlaysWebmAndMp4ThroughTheElement)
{
    struct Case {
        char const* name;
        char const* encode_and_mux;
    };
    for (auto const& c : { Case { "VP8 WebM", "vp8enc deadline=1 ! webmmux" },
             Case { "H.264 MP4", "x264enc speed-preset=ultrafast ! h264parse ! mp4mux" } }) {
        SCOPED_TRACE(c.name);
        auto const clip = encode_clip(c.encode_and_mux);
        // An encoding failure is caught here, before an empty body is served and blamed on the
        // element. The assertion ends the whole test, so the second clip is then not tried.
        ASSERT_GT(clip.size(), 1000u);
        // Also clears the opens of the previous clip, so the first entry read below belongs to
        // this one.
        FakeMainProgram::instance().reset(serve(clip, clip.size()));

        auto played = play_through_uridecodebin();
        EXPECT_EQ(played.source_factory, "qvmediasrc");
        EXPECT_TRUE(played.eos) << played.error;
        EXPECT_EQ(played.frames, s_frames);
        auto const opens = FakeMainProgram::instance().opens();
        ASSERT_FALSE(opens.empty());
        EXPECT_EQ(opens.front().offset, 0u);
    }
}

}
