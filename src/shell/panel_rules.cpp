/*
 * Computes the panel's position and decides whether a toggle or a focus loss shows or hides it.
 * The two guards work through shared instants: shown records when the panel appeared, which holds
 * off hide_on_focus_loss, and a hide granted there is recorded in turn, which holds off toggle.
 * The caller must therefore report each show through shown.
 */
#include "shell/panel_rules.h"

#include "shell/panel.h"

#include <algorithm>
#include <cmath>

InstantSlot LAST_PANEL_SHOW;
InstantSlot LAST_OUTSIDE_HIDE;

void InstantSlot::set(Instant at)
{
    std::lock_guard guard(lock_);
    at_ = at;
}

std::optional<Instant> InstantSlot::get() const
{
    std::lock_guard guard(lock_);
    return at_;
}

bool recent(const InstantSlot& slot, std::chrono::nanoseconds limit, const InstantClock& now)
{
    const std::optional<Instant> at = slot.get();
    if (!at) {
        return false;
    }
    // An empty clock falls back to the steady clock. With a limit of 280 ms, 279 ms counts as
    // recent and 280 ms does not.
    const Instant current = now ? now() : std::chrono::steady_clock::now();
    return current - *at < limit;
}

std::optional<PanelPoint> panel_position(const std::optional<Rect>& anchor, PanelSize panel,
                                         const std::optional<Monitor>& monitor)
{
    double x = 0;
    double y = 0;
    if (anchor) {
        // An icon at x 1000, y 0, 24 wide and high, with a panel 320 wide, gives x 704 and y 30.
        x = anchor->x + anchor->width - panel.width;
        y = anchor->y + anchor->height + panel_gap_below_icon;
    } else if (monitor) {
        // Converted before adding, because a signed x plus an unsigned width would be unsigned and
        // could wrap left of the origin. With x -1920, width 1280 and a panel 320 wide, the result
        // is -972.
        x = static_cast<double>(monitor->x) + static_cast<double>(monitor->width) - panel.width -
            panel_right_margin;
        y = static_cast<double>(monitor->y) + panel_top_margin;
    } else {
        return std::nullopt;
    }
    if (monitor) {
        // std::clamp needs an upper bound no lower than the lower one, hence std::max: a panel 600
        // high on a monitor 500 high at y 0 gives max(0, -100), so y is 0.
        const double mx = static_cast<double>(monitor->x);
        const double my = static_cast<double>(monitor->y);
        // A panel larger than the monitor sticks to its left or top edge.
        x = std::clamp(x, mx, std::max(mx, mx + static_cast<double>(monitor->width) - panel.width));
        y = std::clamp(y, my,
                       std::max(my, my + static_cast<double>(monitor->height) - panel.height));
    }
    // std::round rounds halves away from zero.
    return PanelPoint{static_cast<std::int64_t>(std::round(x)),
                      static_cast<std::int64_t>(std::round(y))};
}

// Keeps references to both slots, so they must outlive the guards.
PanelGuards::PanelGuards(InstantSlot& last_show, InstantSlot& last_outside_hide, InstantClock now)
    : last_show_(last_show), last_outside_hide_(last_outside_hide), now_(std::move(now))
{
}

Instant PanelGuards::now() const
{
    return now_ ? now_() : std::chrono::steady_clock::now();
}

ToggleStep PanelGuards::toggle(bool anchored, bool visible) const
{
    if (anchored) {
        if (visible) {
            return ToggleStep::hide;
        }
        // A tray click right after a focus-loss hide is the same click that caused the hide.
        if (recent(last_outside_hide_, reshow_guard, [this] { return now(); })) {
            return ToggleStep::keep_hidden;
        }
    }
    return ToggleStep::show;
}

void PanelGuards::shown() const
{
    last_show_.set(now());
}

bool PanelGuards::hide_on_focus_loss(std::string_view label) const
{
    if (label != "status" || PANEL_HOLD.load()) {
        return false;
    }
    // Showing a window can itself move the focus around for a moment.
    if (recent(last_show_, focus_loss_guard, [this] { return now(); })) {
        return false;
    }
    // Recorded only when the hide is granted. Shown at 0 ms, a loss at 150 ms is ignored; one at
    // 250 ms hides, and a tray click at 300 ms then gets keep_hidden.
    last_outside_hide_.set(now());
    return true;
}
