// The webview layer's own rules that need no display: download names, the
// user-media questions, the side-button script and the cookie conversions.
#include "webview/cookies.h"
#include "webview/downloads.h"
#include "webview/navigation.h"
#include "webview/synthetic_mouse_events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <regex>

using namespace tovix::webview;
namespace fs = std::filesystem;

namespace {

// A fresh folder for one test, removed with its contents at the end. Removal deletes a symbolic
// link itself and does not follow it, so the dangling link made below is cleaned up too.
struct TempFolder {
    fs::path path;
    TempFolder()
    {
        // mkdtemp writes the chosen name over the six X characters, so it needs a writable buffer
        // that lives through the call.
        std::string pattern = (fs::temp_directory_path() / "tovix-webview-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempFolder() { fs::remove_all(path); }
    void touch(std::string const& name) const { std::ofstream(path / name) << "x"; }
};

}

// The counter rises from 1 until a name is free: photo.jpg and photo (1).jpg are both taken, so
// the result is photo (2).jpg. It goes before the first dot rather than the last, which keeps
// .tar.gz in one piece.
TEST(DownloadNames, TakenNamesGetACounterBeforeTheFirstDot)
{
    TempFolder folder;
    auto const& base = folder.path;
    folder.touch("photo.jpg");
    folder.touch("photo (1).jpg");
    folder.touch("archive.tar.gz");
    folder.touch("README");
    // A folder occupies a name just as a file does, so a download called notes.txt must move on to
    // the counter.
    fs::create_directory(base / "notes.txt");
    // A dangling link is taken too: WebKit would write through it.
    fs::create_symlink(base / "nowhere", base / "link.bin");
    // For a data URL the suggested name can be merely the URL's text after its slash with an
    // extension added. Such a name is replaced by Unknown and only the extension stays. The last
    // two rows keep their names: one URL is not a data URL, and the other's text differs from the
    // suggestion. A last path part of ".." names no file, so it gives Unknown as well.
    struct Case {
        std::string_view suggested;
        std::string_view url;
        std::string expected;
    } const cases[] = {
        { "new.jpg", "https://h/new.jpg", "new.jpg" },
        { "photo.jpg", "https://h/photo.jpg", "photo (2).jpg" },
        { "archive.tar.gz", "https://h/a", "archive (1).tar.gz" },
        { "README", "https://h/r", "README (1)" },
        { "notes.txt", "https://h/n", "notes (1).txt" },
        { "link.bin", "https://h/l", "link (1).bin" },
        // Folder parts never lead out of the download folder.
        { "../../etc/passwd", "https://h/p", "passwd" },
        { "a/b/..", "https://h/p", "Unknown" },
        { "", "https://h/p", "Unknown" },
        { "png;base64,iVBORw0KGgo.png", "data:image/png;base64,iVBORw0KGgo", "Unknown.png" },
        // Only a data URL's own type text counts.
        { "png;base64,x.png", "https://h/png;base64,x", "png;base64,x.png" },
        { "jpeg,x.jpg", "data:image/png;base64,x", "jpeg,x.jpg" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(proposed_download_path(base, c.suggested, c.url), base / c.expected) << c.suggested;
    // With an empty folder the result is the bare name, a path relative to the working directory.
    EXPECT_EQ(proposed_download_path({}, "x.txt", "https://h/x"), fs::path("x.txt"));
}

// When both devices are wanted, the microphone's answer only decides whether the camera is asked
// about, and the camera's answer is the outcome: Default then Allow gives Allow, Allow then
// Default gives Default. A denied microphone ends the matter with a single question. A request for
// neither device is asked as OtherMedia.
TEST(UserMediaRequests, AskTheMicrophoneFirstAndStopAtItsDenial)
{
    using D = PermissionDecision;
    using K = PermissionKind;
    // The microphone, camera and other columns hold the reply for each kind, if asked. In each row
    // only the deciding kind has the value of the outcome, so a decision taken from the wrong kind
    // shows up.
    struct Case {
        bool audio, video;
        D microphone, camera, other;
        std::vector<K> asked;
        D outcome;
    } const cases[] = {
        { true, false, D::Allow, D::Deny, D::Deny, { K::Microphone }, D::Allow },
        { false, true, D::Allow, D::Deny, D::Allow, { K::Camera }, D::Deny },
        { true, true, D::Allow, D::Default, D::Deny, { K::Microphone, K::Camera }, D::Default },
        { true, true, D::Default, D::Allow, D::Deny, { K::Microphone, K::Camera }, D::Allow },
        { true, true, D::Deny, D::Allow, D::Allow, { K::Microphone }, D::Deny },
        { false, false, D::Deny, D::Deny, D::Allow, { K::OtherMedia }, D::Allow },
    };
    for (auto const& c : cases) {
        std::vector<K> asked;
        auto outcome = decide_user_media(c.audio, c.video, [&](K kind) {
            asked.push_back(kind);
            return kind == K::Microphone ? c.microphone : kind == K::Camera ? c.camera : c.other;
        });
        // Comparing the whole list checks the order of the questions and that no further one was
        // put.
        EXPECT_EQ(asked, c.asked) << c.audio << c.video;
        EXPECT_EQ(outcome, c.outcome) << c.audio << c.video;
    }
}

namespace {

// The rest of the event is zeroed, so its window and device are null. That is enough here, because
// the script depends only on the five fields set below.
GdkEventButton button_event(GdkEventType type, guint button, double x, double y, guint state = 0)
{
    GdkEventButton event {};
    event.type = type;
    event.button = button;
    event.x = x;
    event.y = y;
    event.state = state;
    return event;
}

// The newline and ten spaces tie the match to the start of a property line, so asking for "x" does
// not find clientX or layerX. A missing property gives "?", which no row expects, so the
// comparison fails with the script printed. The pattern depends on the template's indentation:
// changing that means changing this too.
std::string field(std::string const& script, std::string const& name)
{
    std::smatch match;
    if (!std::regex_search(script, match, std::regex("\n          " + name + ": ([^,\n]*),")))
        return "?";
    return match[1];
}

}

TEST(SideButtonScript, IsTheFixedTemplateFilledIn)
{
    // This is a release of button 8 with the left button still down. The held byte is 0 because
    // the release has already cleared its bit, which leaves 1 for buttons.
    auto const script = dispatch_synthetic_mouse_event(button_event(GDK_BUTTON_RELEASE, 8, 12.9, -3.7, GDK_BUTTON1_MASK | GDK_SHIFT_MASK), false, 0);
    EXPECT_EQ(script, R"((() => {
        const el = document.elementFromPoint(12,-3);
        const ev = new MouseEvent('mouseup', {
          view: window,
          button: 3,
          buttons: 1,
          x: 12,
          y: -3,
          bubbles: true,
          detail: 1,
          cancelBubble: false,
          cancelable: true,
          clientX: 12,
          clientY: -3,
          composed: true,
          layerX: 12,
          layerY: -3,
          pageX: 12,
          pageY: -3,
          screenX: window.screenX + 12,
          screenY: window.screenY + -3,
          ctrlKey: false,
          metaKey: false,
          shiftKey: true,
          altKey: false,
        });
        el.dispatchEvent(ev)
        if (!ev.defaultPrevented && "mouseup" === "mouseup") {
          if (ev.button === 3) {
            window.history.back();
          }
          if (ev.button === 4) {
            window.history.forward();
          }
        }
      })())");
}

// Each row lists only the properties it is about, and the rest go unchecked. With both side
// buttons held, buttons is 8 * 3 = 24. The coordinates 1e12 and -1e12 stop at the int32 limits,
// and -0.9 must print as "0", not "-0".
TEST(SideButtonScript, CarriesButtonsCoordinatesClicksAndModifiers)
{
    double const nan = std::nan("");
    struct Case {
        GdkEventButton event;
        bool press;
        std::uint8_t held;
        std::map<std::string, std::string> expected;
    } const cases[] = {
        { button_event(GDK_BUTTON_PRESS, 8, 1, 2), true, s_back_held, { { "button", "3" }, { "buttons", "8" }, { "detail", "1" } } },
        { button_event(GDK_BUTTON_PRESS, 8, 1, 2), true, s_back_held | s_forward_held, { { "buttons", "24" } } },
        { button_event(GDK_BUTTON_PRESS, 9, 1, 2, GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK), true, s_forward_held,
            { { "button", "4" }, { "buttons", "23" } } },
        { button_event(GDK_2BUTTON_PRESS, 8, 1, 2), true, s_back_held, { { "detail", "2" } } },
        { button_event(GDK_3BUTTON_PRESS, 8, 1, 2), true, s_back_held, { { "detail", "3" } } },
        { button_event(GDK_BUTTON_RELEASE, 9, 1e12, -1e12), false, 0, { { "x", "2147483647" }, { "y", "-2147483648" }, { "buttons", "0" } } },
        { button_event(GDK_BUTTON_RELEASE, 9, nan, -0.9), false, 0, { { "x", "0" }, { "y", "0" } } },
        { button_event(GDK_BUTTON_PRESS, 8, 0, 0, GDK_CONTROL_MASK | GDK_SUPER_MASK | GDK_MOD1_MASK), true, s_back_held,
            { { "ctrlKey", "true" }, { "metaKey", "true" }, { "altKey", "true" }, { "shiftKey", "false" } } },
    };
    for (auto const& c : cases) {
        auto const script = dispatch_synthetic_mouse_event(c.event, c.press, c.held);
        // The search includes the constructor call because the template compares the type with
        // "mouseup" further down, so that word is present in the script of a press as well.
        EXPECT_NE(script.find(c.press ? "new MouseEvent('mousedown'" : "new MouseEvent('mouseup'"), std::string::npos);
        for (auto const& [name, value] : c.expected)
            EXPECT_EQ(field(script, name), value) << name << "\n" << script;
    }
}

TEST(CookieConversion, ToSoupStripsOneDotFillsBlanksAndHoldsMaxAge)
{
    // Two leading dots show that exactly one is removed; a name with a single dot could not tell
    // that from removing all of them.
    CookieRecord record { .name = "n", .value = "v", .domain = "..example.test", .path = "/p" };
    auto soup = cookie_to_soup(record).value();
    EXPECT_STREQ(soup_cookie_get_domain(soup.get()), ".example.test");
    EXPECT_STREQ(soup_cookie_get_path(soup.get()), "/p");
    // No max-age is a session cookie.
    EXPECT_EQ(soup_cookie_get_expires(soup.get()), nullptr);

    // A domain or path left unset reaches libsoup as an empty string, not as null.
    auto bare = cookie_to_soup(CookieRecord { .name = "n", .value = "v" }).value();
    EXPECT_STREQ(soup_cookie_get_domain(bare.get()), "");
    EXPECT_STREQ(soup_cookie_get_path(bare.get()), "");

    // A max-age past 32 bits is held at the largest one rather than wrapped
    // round to a few seconds.
    auto const now = g_get_real_time() / G_USEC_PER_SEC;
    // Cut to 32 bits, this value would be 5 seconds. Held at 2^31 - 1 it ends just under 2^31
    // seconds after now; the 100 seconds are slack for the comparison.
    auto long_lived = cookie_to_soup(CookieRecord { .name = "n", .value = "v", .max_age = std::chrono::seconds((1ll << 32) + 5) }).value();
    ASSERT_NE(soup_cookie_get_expires(long_lived.get()), nullptr);
    EXPECT_GT(g_date_time_to_unix(soup_cookie_get_expires(long_lived.get())), now + (1ll << 31) - 100);
    // A negative max-age must give a cookie that has already expired. It needs a real date for
    // that, since a null one would mean a session cookie. The extra second allows for the clock
    // moving on after now was read.
    auto expired = cookie_to_soup(CookieRecord { .name = "n", .value = "v", .max_age = std::chrono::seconds(-20) }).value();
    ASSERT_NE(soup_cookie_get_expires(expired.get()), nullptr);
    EXPECT_LE(g_date_time_to_unix(soup_cookie_get_expires(expired.get())), now + 1);
}

TEST(CookieConversion, RoundTripsAttributesAndExpiries)
{
    using namespace std::chrono;
    auto const y2030 = sys_seconds(sys_days(year(2030) / 1 / 1));
    for (auto same_site : { CookieSameSite::Strict, CookieSameSite::Lax, CookieSameSite::None }) {
        // The second part of the date is its offset from UTC. Two hours of offset do not move the
        // instant, so the same y2030 comes back with an offset of 0.
        CookieRecord record { .name = "n", .value = "v", .domain = ".example.test", .path = "/", .secure = true, .http_only = false,
            .same_site = same_site, .expires = CookieDateTime { y2030, hours(2) } };
        auto soup = cookie_to_soup(record).value();
        auto back = cookie_from_soup(soup.get());
        EXPECT_EQ(back.same_site, same_site);
        // Read back at the same instant, in UTC.
        EXPECT_EQ(back.expires, CookieExpiry(CookieDateTime { y2030, seconds(0) }));
        // The round trip is not exact: the leading dot is removed on the way to libsoup and is not
        // put back.
        EXPECT_EQ(back.domain, "example.test");
        EXPECT_EQ(back.secure, true);
        EXPECT_EQ(back.http_only, false);
        // libsoup keeps an expiry date and no separate max-age, so there is none to read back.
        EXPECT_EQ(back.max_age, std::nullopt);
    }
    // A session cookie has no date in libsoup, and that is read back as an explicit CookieSession
    // rather than as an unset expiry.
    auto session = cookie_to_soup(CookieRecord { .name = "s", .value = "", .expires = CookieSession {} }).value();
    EXPECT_EQ(cookie_from_soup(session.get()).expires, CookieExpiry(CookieSession {}));

    // A date a GLib date-time cannot hold is refused, not made a session
    // cookie.
    auto too_late = cookie_to_soup(CookieRecord { .name = "n", .value = "v", .expires = CookieDateTime { sys_seconds(seconds(253402300800)) } });
    // 253402300800 is the first second of the year 10000, one past what GLib can hold. The last
    // check takes the second before it, so the two together fix the limit exactly.
    ASSERT_FALSE(too_late);
    EXPECT_EQ(too_late.error().kind(), WebviewError::Kind::GlibError);
    EXPECT_EQ(too_late.error().message(), "cookie expiry is outside the years 1 to 9999");
    EXPECT_TRUE(cookie_to_soup(CookieRecord { .name = "n", .value = "v", .expires = CookieDateTime { sys_seconds(seconds(253402300799)) } }));
}

// The failure comes back as the return value, without the main loop being run.
TEST(CookieCalls, WithoutACookieManagerFailAtOnce)
{
    for (auto const& result : { set_cookie(nullptr, CookieRecord { .name = "n", .value = "v" }), delete_cookie(nullptr, CookieRecord { .name = "n", .value = "v" }) }) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message(), "no cookie manager for this view");
    }
    // The listing calls report through their own result type, so they are checked apart from the
    // loop above.
    auto listed = cookies_for_url(nullptr, "https://example.test/");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), WebviewError::Kind::GlibError);
    EXPECT_FALSE(all_cookies(nullptr));
}
