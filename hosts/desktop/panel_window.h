// The status panel: a frameless, translucent, always-on-top tool window hosting the page. It is
// created once and never destroyed; closing hides it. Placement and the timing guards are the
// pure rules of shell/panel_rules; this class only feeds them sizes, rectangles and instants.
#pragma once

#include "manifest.h"
#include "shell/panel_rules.h"

#include <QWidget>
#include <optional>

class QWebEngineView;
class QWebEnginePage;

class PanelWindow : public QWidget
{
    Q_OBJECT
public:
    PanelWindow(const WindowSpec& spec, QWebEnginePage* page);

    // The tray's rules: an anchor is the tray icon's rectangle; none means the top right.
    void toggle(const std::optional<Rect>& anchor);
    // The showing at start-up; nothing once the panel has been shown (from the tray, say).
    void show_at_start(bool focus);
    const QString& label() const { return label_; }
    QWebEngineView* view() const { return view_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void edit_menu(const QPoint& at);
    void show_focused();
    void hide_panel();

    QString label_;
    QWebEngineView* view_;
    PanelGuards guards_;
    bool hiding_ = false;
    bool shown_before_ = false;
};
