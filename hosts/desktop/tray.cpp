#include "tray.h"

#include "shell/tray_menu.h"

#include <QCoreApplication>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QPalette>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QWidget>
#include <algorithm>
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

QImage tray_glyph_image(const TrayImage& glyph, const QColor& ink)
{
    const int w = glyph.width;
    const int h = glyph.height;
    const QColor halo = ink.lightness() < 128 ? QColor(Qt::white) : QColor(Qt::black);
    // The halo's coverage: the glyph's alpha spread by a few pixels (72 px art, shown at 16-24).
    constexpr int spread = 4;
    auto alpha = [&](int x, int y) {
        return glyph.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3];
    };
    QImage out(w, h, QImage::Format_ARGB32);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < w; ++x) {
            int ring = 0;
            for (int dy = -spread; dy <= spread && ring < 255; ++dy) {
                for (int dx = -spread; dx <= spread; ++dx) {
                    const int sx = x + dx;
                    const int sy = y + dy;
                    if (sx >= 0 && sy >= 0 && sx < w && sy < h &&
                        dx * dx + dy * dy <= spread * spread) {
                        ring = std::max(ring, int(alpha(sx, sy)));
                    }
                }
            }
            // The glyph over its halo, composed by hand ("over" with the halo's alpha).
            const double a = alpha(x, y) / 255.0;
            const double r = ring / 255.0;
            const double out_a = a + r * (1 - a);
            auto mix = [&](int fg, int bg) {
                return out_a > 0 ? int((fg * a + bg * r * (1 - a)) / out_a + 0.5) : 0;
            };
            line[x] = qRgba(mix(ink.red(), halo.red()), mix(ink.green(), halo.green()),
                            mix(ink.blue(), halo.blue()), int(out_a * 255 + 0.5));
        }
    }
    return out;
}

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
    const QColor ink = QGuiApplication::palette().color(QPalette::WindowText);
    icon_ =
        new QSystemTrayIcon(QIcon(QPixmap::fromImage(tray_glyph_image(glyph.value(), ink))), this);
    icon_->setToolTip(tooltip);
    // The menu belongs to the right button; a left click toggles the panel.
    icon_->setContextMenu(menu_);
    connect(
        icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            // Qt turns the second press of a quick double click into DoubleClick instead
            // of Trigger; it is still a click of its own.
            if (embedded_ ||
                (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick)) {
                return;
            }
            // StatusNotifier hosts send Activate when the click is complete.
            clicked();
        });
    qApp->installEventFilter(this);
    icon_->show();
    return Unit{};
}

void Tray::clicked()
{
    // Trays that report no rectangle (StatusNotifier items) get the top right.
    const QRect g = icon_->geometry();
    std::optional<Rect> anchor;
    if (!g.isEmpty()) {
        anchor = Rect{double(g.x()), double(g.y()), double(g.width()), double(g.height())};
    }
    handlers_.clicked(anchor);
}

bool Tray::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if ((type == QEvent::MouseButtonPress || type == QEvent::MouseButtonRelease ||
         type == QEvent::MouseButtonDblClick) &&
        watched->inherits("QSystemTrayIconSys")) {
        // Qt's XEmbed icon emits its Trigger on the press; a click counts when the button is
        // released, so a press held and dragged away is no click.
        embedded_ = true;
        auto* mouse = static_cast<QMouseEvent*>(event);
        if (type == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton &&
            static_cast<QWidget*>(watched)->rect().contains(mouse->position().toPoint())) {
            clicked();
        }
    }
    return QObject::eventFilter(watched, event);
}
