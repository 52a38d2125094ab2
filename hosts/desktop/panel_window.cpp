#include "panel_window.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineContextMenuRequest>
#include <QWebEnginePage>
#include <QWebEngineView>

PanelWindow::PanelWindow(const WindowSpec& spec, QWebEnginePage* page)
    : QWidget(nullptr), label_(QString::fromStdString(spec.label)), view_(new QWebEngineView(this))
{
    // Qt::Popup needs a parent that received input, and would grab the pointer; a tool window
    // behaves like a popover without either, and keeps the panel off the taskbar.
    Qt::WindowFlags flags = Qt::Tool;
    if (!spec.decorations) {
        flags |= Qt::FramelessWindowHint;
    }
    if (spec.always_on_top) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    setWindowFlags(flags);
    setWindowTitle(QString::fromStdString(spec.title));
    setObjectName(label_);
    if (spec.transparent) {
        setAttribute(Qt::WA_TranslucentBackground);
        page->setBackgroundColor(Qt::transparent);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    view_->setPage(page);
    // The web view's own menu offers Back, Reload and View page source, and a reload would wipe
    // the panel's state; only text fields get a menu, with the editing actions.
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(view_, &QWidget::customContextMenuRequested, this, &PanelWindow::edit_menu);
    resize(spec.width, spec.height);
}

void PanelWindow::edit_menu(const QPoint& at)
{
    const QWebEngineContextMenuRequest* request = view_->lastContextMenuRequest();
    if (!request || !request->isContentEditable()) {
        return;
    }
    auto* menu = new QMenu(this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QWebEnginePage* page = view_->page();
    for (auto action : {QWebEnginePage::Cut, QWebEnginePage::Copy, QWebEnginePage::Paste,
                        QWebEnginePage::SelectAll}) {
        menu->addAction(page->action(action));
    }
    menu->popup(view_->mapToGlobal(at));
}

void PanelWindow::toggle(const std::optional<Rect>& anchor)
{
    switch (guards_.toggle(anchor.has_value(), isVisible())) {
    case ToggleStep::hide:
        hide_panel();
        return;
    case ToggleStep::keep_hidden:
        return;
    case ToggleStep::show:
        break;
    }
    const QSize outer = frameGeometry().size();
    QScreen* screen = this->screen();
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    std::optional<Monitor> monitor;
    if (screen) {
        const QRect g = screen->geometry();
        monitor = Monitor{g.x(), g.y(), static_cast<std::uint64_t>(g.width()),
                          static_cast<std::uint64_t>(g.height())};
    }
    const auto at =
        panel_position(anchor, PanelSize{double(outer.width()), double(outer.height())}, monitor);
    if (at) {
        move(static_cast<int>(at->x), static_cast<int>(at->y));
    }
    guards_.shown();
    show_focused();
}

void PanelWindow::show_at_start(bool focus)
{
    if (shown_before_) {
        return;
    }
    show();
    if (focus) {
        activateWindow();
    }
}

void PanelWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    shown_before_ = true;
}

void PanelWindow::show_focused()
{
    show();
    raise();
    activateWindow();
    view_->setFocus();
}

void PanelWindow::hide_panel()
{
    // Hiding deactivates the window while it still counts as visible; that is not a loss of
    // focus to anything else and must not start the re-show guard.
    hiding_ = true;
    hide();
    hiding_ = false;
}

void PanelWindow::closeEvent(QCloseEvent* event)
{
    // The window and its page live as long as the process; closing only hides.
    event->ignore();
    hide_panel();
}

void PanelWindow::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && !hiding_ && isVisible() && !isActiveWindow() &&
        guards_.hide_on_focus_loss(label_.toStdString())) {
        hide_panel();
    }
}
