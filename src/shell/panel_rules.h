// Where the status panel goes and when it may show or hide. Pure rules: the desktop shell feeds
// them sizes, rectangles and instants and carries out the answer, so they are testable without a
// window system. All coordinates are in the one pixel space the shell reports tray icons and
// monitors in.
#pragma once

#include "shell/shell.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

using Instant = std::chrono::steady_clock::time_point;
using InstantClock = std::function<Instant()>;

// A lock-guarded optional instant; the lock is held only to copy one value.
class InstantSlot
{
public:
    void set(Instant at);
    std::optional<Instant> get() const;

private:
    mutable std::mutex lock_;
    std::optional<Instant> at_;
};

// When the panel was last shown by toggling, and last hidden because it lost focus.
extern InstantSlot LAST_PANEL_SHOW;
extern InstantSlot LAST_OUTSIDE_HIDE;

inline constexpr double panel_gap_below_icon = 6;
inline constexpr double panel_right_margin = 12;
inline constexpr double panel_top_margin = 8;
inline constexpr std::chrono::milliseconds reshow_guard{280};
inline constexpr std::chrono::milliseconds focus_loss_guard{200};

// True exactly when the slot holds an instant and strictly less than limit has passed since it.
bool recent(const InstantSlot& slot, std::chrono::nanoseconds limit, const InstantClock& now = {});

struct PanelSize
{
    double width = 0;
    double height = 0;
};

struct Monitor
{
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
};

struct PanelPoint
{
    std::int64_t x = 0;
    std::int64_t y = 0;
};

// The panel's top-left corner: below the anchor with right edges aligned, or at the monitor's
// top right without one; clamped into the monitor when one is known, rounded halves away from
// zero. None when the panel should be shown where it last was (no anchor and no monitor).
std::optional<PanelPoint> panel_position(const std::optional<Rect>& anchor, PanelSize panel,
                                         const std::optional<Monitor>& monitor);

enum class ToggleStep {
    hide,        // the panel is open: a tray click closes it
    keep_hidden, // the click follows a focus-loss hide too closely
    show,        // position, show and focus it
};

// The guards of the panel, over the two instant slots and a clock (the process-wide ones unless a
// test gives its own).
class PanelGuards
{
public:
    PanelGuards(InstantSlot& last_show = LAST_PANEL_SHOW,
                InstantSlot& last_outside_hide = LAST_OUTSIDE_HIDE, InstantClock now = {});

    // What toggling does. Only an anchored toggle asks about visibility and the 280 ms guard;
    // without an anchor the panel is always (re)shown.
    ToggleStep toggle(bool anchored, bool visible) const;
    // Records that the panel has just been shown by toggling.
    void shown() const;
    // Whether a loss of focus of the window labelled label hides it: only the status panel, not
    // while held, not within 200 ms after showing. A true answer records the hide.
    bool hide_on_focus_loss(std::string_view label) const;

private:
    Instant now() const;

    InstantSlot& last_show_;
    InstantSlot& last_outside_hide_;
    InstantClock now_;
};
