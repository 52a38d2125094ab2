/*
 * Checks the rules that place the status panel and decide when it shows or hides. The position is
 * tested by a table; the guards depend on time, so they get a clock the test moves by hand and two
 * slots that hold the last show and the last hide caused by focus loss. Tests read the second slot
 * as well as the answers, since what one call records changes a later decision.
 */
#include "recording_shell.h"
#include "shell/dispatch.h"
#include "shell/panel.h"
#include "shell/panel_rules.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

// A 1920 x 1080 monitor at the origin and the manifest's 720 x 820 panel.
constexpr Monitor main_monitor{0, 0, 1920, 1080};
constexpr PanelSize panel{720, 820};

// The function handed out reads this object, so moving the time also reaches guards that already
// exist. The clock must stay where it is and outlive them.
struct ManualClock
{
    Instant at{std::chrono::seconds(1000)};
    InstantClock fn()
    {
        return [this] { return at; };
    }
};

} // namespace

TEST(PanelPosition, followsTheRules_forEachCase)
{
    struct Case
    {
        const char* name;
        std::optional<Rect> anchor;
        PanelSize size;
        std::optional<Monitor> monitor;
        std::optional<PanelPoint> expected;
    };
    // With an anchor, x is the icon's right edge minus the panel width and y its lower edge plus
    // 6: 1880 + 24 - 720 = 1184 and 0 + 24 + 6 = 30. The result is held inside the monitor, so
    // 1204 becomes 1920 - 720 = 1200. When the panel is larger than the monitor, left and top win.
    // Halves round away from zero: -40.5 + 20 + 6 = -14.5 gives -15.
    const std::vector<Case> cases = {
        {"icon at the right end: right edges aligned, 6 px below", Rect{1880, 0, 24, 24}, panel,
         main_monitor, PanelPoint{1184, 30}},
        {"icon near the right edge: never beyond the monitor", Rect{1900, 0, 24, 24}, panel,
         main_monitor, PanelPoint{1200, 30}},
        {"icon far left: left edge at the monitor's left edge", Rect{10, 0, 24, 24}, panel,
         main_monitor, PanelPoint{0, 30}},
        {"icon at the bottom: clamped up into the monitor", Rect{1880, 1050, 24, 24}, panel,
         main_monitor, PanelPoint{1184, 260}},
        {"second monitor with negative origin", Rect{-30, -1080, 24, 24}, panel,
         Monitor{-1920, -1080, 1920, 1080}, PanelPoint{-726, -1050}},
        {"no anchor: top right with 12 and 8 px margins", std::nullopt, panel, main_monitor,
         PanelPoint{1188, 8}},
        {"no anchor on an offset monitor", std::nullopt, panel, Monitor{1920, 100, 1280, 1024},
         PanelPoint{2468, 108}},
        {"wider and taller than the monitor: sticks to left and top", std::nullopt,
         PanelSize{1000, 900}, Monitor{0, 0, 800, 600}, PanelPoint{0, 0}},
        {"wider than the monitor, anchored", Rect{700, 0, 24, 24}, PanelSize{1000, 500},
         Monitor{0, 0, 800, 600}, PanelPoint{0, 30}},
        {"no monitor, anchored: unclamped", Rect{10, 0, 24, 24}, panel, std::nullopt,
         PanelPoint{-686, 30}},
        {"no monitor, no anchor: shown where it was", std::nullopt, panel, std::nullopt,
         std::nullopt},
        {"fractions: halves away from zero", Rect{100.5, 10.25, 20, 20}, PanelSize{20, 10},
         std::nullopt, PanelPoint{101, 36}},
        {"negative halves away from zero", Rect{-99.5, -40.5, 20, 20}, PanelSize{20, 10},
         std::nullopt, PanelPoint{-100, -15}},
    };
    for (const auto& c : cases) {
        const auto got = panel_position(c.anchor, c.size, c.monitor);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->x, c.expected->x) << c.name;
            EXPECT_EQ(got->y, c.expected->y) << c.name;
        }
    }
}

TEST(PanelRecent, isStrictlyLessThanTheLimit_andFalseWhenEmpty)
{
    ManualClock clock;
    InstantSlot slot;
    EXPECT_FALSE(recent(slot, 200ms, clock.fn()));
    slot.set(clock.at);
    struct Case
    {
        std::chrono::milliseconds elapsed;
        bool recent;
    };
    for (const Case c :
         {Case{0ms, true}, Case{199ms, true}, Case{200ms, false}, Case{201ms, false}}) {
        ManualClock later{clock.at + c.elapsed};
        EXPECT_EQ(recent(slot, 200ms, later.fn()), c.recent) << c.elapsed.count() << " ms";
    }
}

TEST(PanelGuards, trayClickAfterFocusLossHide_staysHiddenFor280ms)
{
    struct Case
    {
        std::chrono::milliseconds after_hide;
        ToggleStep step;
    };
    for (const Case c : {Case{279ms, ToggleStep::keep_hidden}, Case{280ms, ToggleStep::show},
                         Case{281ms, ToggleStep::show}}) {
        ManualClock clock;
        InstantSlot show, outside;
        PanelGuards guards(show, outside, clock.fn());
        clock.at += 1s; // long after any show
        ASSERT_TRUE(guards.hide_on_focus_loss("status"));
        clock.at += c.after_hide;
        // The first argument says that the tray icon was clicked, the second that the panel is
        // visible. A click on the icon can itself take the focus away, so for 280 ms it counts as
        // part of the hide that just happened.
        EXPECT_EQ(guards.toggle(true, false), c.step) << c.after_hide.count() << " ms";
        // Menu items show without asking the guard.
        EXPECT_EQ(guards.toggle(false, false), ToggleStep::show);
        EXPECT_EQ(guards.toggle(false, true), ToggleStep::show);
    }
}

TEST(PanelGuards, trayClickOnOpenPanel_hides)
{
    ManualClock clock;
    InstantSlot show, outside;
    PanelGuards guards(show, outside, clock.fn());
    EXPECT_EQ(guards.toggle(true, true), ToggleStep::hide);
    // Hiding by a click is not recorded as a focus-loss hide, so the very next click shows the
    // panel again without a wait.
    EXPECT_EQ(guards.toggle(true, false), ToggleStep::show);
}

TEST(PanelGuards, focusLossRightAfterShowing_isIgnoredFor200ms)
{
    struct Case
    {
        std::chrono::milliseconds after_show;
        bool hides;
    };
    for (const Case c : {Case{199ms, false}, Case{200ms, true}, Case{201ms, true}}) {
        ManualClock clock;
        InstantSlot show, outside;
        PanelGuards guards(show, outside, clock.fn());
        guards.shown();
        clock.at += c.after_show;
        EXPECT_EQ(guards.hide_on_focus_loss("status"), c.hides) << c.after_show.count() << " ms";
        EXPECT_EQ(outside.get().has_value(), c.hides) << "a hide is recorded only when it happens";
    }
}

TEST(PanelGuards, otherWindowsNeverHide)
{
    ManualClock clock;
    InstantSlot show, outside;
    PanelGuards guards(show, outside, clock.fn());
    EXPECT_FALSE(guards.hide_on_focus_loss("other"));
    // A time recorded here would make a tray click in the next 280 ms keep the panel hidden.
    EXPECT_FALSE(outside.get());
}

TEST(PanelGuards, holdKeepsThePanelOpen_untilReleased_thenNextFocusLossHides)
{
    ManualClock clock;
    InstantSlot show, outside;
    PanelGuards guards(show, outside, clock.fn());
    AppState state;
    testing_support::RecordingShell shell;
    Core core{state, shell};
    const Dispatcher d = make_dispatcher();

    // The hold is set through the command and seen by guards that were given neither the state nor
    // the shell, so it lives outside the objects made here. It has to be released again, or it
    // could reach into later tests.
    ASSERT_TRUE(d.call(core, "hold_panel", Json::object()).ok());
    EXPECT_FALSE(guards.hide_on_focus_loss("status"));
    // Far beyond the 200 and 280 ms windows, so it is the hold alone that still keeps the panel
    // open.
    clock.at += 5s;
    EXPECT_FALSE(guards.hide_on_focus_loss("status"));

    ASSERT_TRUE(d.call(core, "release_panel", Json::object()).ok());
    EXPECT_FALSE(outside.get()) << "releasing does not hide by itself";
    EXPECT_TRUE(guards.hide_on_focus_loss("status"));
}
