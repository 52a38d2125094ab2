#include "tray.h"

#include "shell/tray_menu.h"

#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <cstring>

Result<TrayImage> tray_icon()
{
    QImage image;
    if (!image.load(":/lintel/tray-72.png", "PNG")) {
        return Failure{"the tray icon image could not be decoded"};
    }
    image = image.convertToFormat(QImage::Format_RGBA8888);
    TrayImage out;
    out.width = image.width();
    out.height = image.height();
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        std::memcpy(out.rgba.data() + static_cast<std::size_t>(y) * out.width * 4,
                    image.constScanLine(y), static_cast<std::size_t>(out.width) * 4);
    }
    return out;
}

namespace {

// The Linux counterpart of a template image: the glyph drawn in the desktop's text colour.
QIcon icon_from(const TrayImage& glyph)
{
    QImage image(glyph.rgba.data(), glyph.width, glyph.height, glyph.width * 4,
                 QImage::Format_RGBA8888);
    QImage tinted = image.convertToFormat(QImage::Format_ARGB32);
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    for (int y = 0; y < tinted.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(tinted.scanLine(y));
        for (int x = 0; x < tinted.width(); ++x) {
            line[x] = qRgba(ink.red(), ink.green(), ink.blue(), qAlpha(line[x]));
        }
    }
    return QIcon(QPixmap::fromImage(tinted));
}

} // namespace

Tray::Tray(Handlers handlers, QObject* parent) : QObject(parent), handlers_(std::move(handlers))
{
}

Tray::~Tray()
{
    delete menu_;
}

Result<Unit> Tray::build(const QString& tooltip)
{
    menu_ = new QMenu();
    for (const MenuItem& item : tray_menu_items()) {
        QAction* action = menu_->addAction(QString::fromUtf8(item.label));
        action->setObjectName(QString::fromUtf8(item.id));
        action->setEnabled(item.enabled);
        connect(action, &QAction::triggered, this,
                [this, id = std::string(item.id)] { handlers_.menu(id); });
    }
    auto glyph = tray_icon();
    if (!glyph.ok()) {
        return Failure{glyph.error()};
    }
    icon_ = new QSystemTrayIcon(icon_from(glyph.value()), this);
    icon_->setToolTip(tooltip);
    // The menu belongs to the right button; a left click toggles the panel.
    icon_->setContextMenu(menu_);
    connect(
        icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Qt turns the second press of a quick double click into DoubleClick instead
            // of Trigger; it is still a click of its own.
            if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) {
                return;
            }
            // Trays that report no rectangle (StatusNotifier items) get the top right.
            const QRect g = icon_->geometry();
            std::optional<Rect> anchor;
            if (!g.isEmpty()) {
                anchor = Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
            }
            handlers_.clicked(anchor);
        });
    icon_->show();
    return Unit{};
}
