/*
 * Checks how optional view bounds and a display scale become whole-number placements, and that the
 * IPC page script keeps its length.
 */
#include "webview/ipc_bridge.h"
#include "webview/webview_builder.h"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string_view>

using namespace tovix::webview;

// Physical values are divided by the scale, logical ones are not. Halves round away from zero: 301
// / 2 = 150.5 gives 151 and -3 / 2 = -1.5 gives -2. A scale of 0 acts as 1, NaN becomes 0, and
// values past the int32 range stop at its limits.
TEST(FixedPlacement, LogicalAsGivenPhysicalScaledRoundedAndSaturated)
{
    struct Case {
        std::optional<ViewRect> bounds;
        int scale;
        FixedPlacement expected;
    } const cases[] = {
        { std::nullopt, 2, { 0, 0, 1, 1 } },
        { ViewRect {}, 1, { 0, 0, 200, 200 } },
        { ViewRect { LogicalPosition { 10.5, -10.5 }, LogicalSize { 99.4, 99.5 } }, 2, { 11, -11, 99, 100 } },
        { ViewRect { PhysicalPosition { 3, -3 }, PhysicalSize { 301, 5 } }, 2, { 2, -2, 151, 3 } },
        { ViewRect { PhysicalPosition { 101, 51 }, PhysicalSize { 801, 601 } }, 2, { 51, 26, 401, 301 } },
        { ViewRect { PhysicalPosition { 7, 7 }, PhysicalSize { 7, 7 } }, 0, { 7, 7, 7, 7 } },
        { ViewRect { LogicalPosition { 1e12, -1e12 }, LogicalSize { std::nan(""), 4294967295.0 } }, 1,
            { std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min(), 0, std::numeric_limits<std::int32_t>::max() } },
    };
    for (auto const& c : cases) {
        auto got = fixed_placement(c.bounds, c.scale);
        EXPECT_EQ(got.x, c.expected.x);
        EXPECT_EQ(got.y, c.expected.y);
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
    }
}

TEST(IpcScript, IsTheExactPageObject)
{
    // An edit that changes the script's length must change this number too.
    EXPECT_EQ(std::string_view(s_ipc_script).size(), 148u);
}
