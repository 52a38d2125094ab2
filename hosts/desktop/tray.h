// The tray icon and its menu, built once at start-up and kept for the life of the process.
#pragma once

#include "base/result.h"
#include "shell/shell.h"

#include <QObject>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QColor;
class QImage;
class QMenu;
class QSystemTrayIcon;

// The tray glyph decoded into raw RGBA bytes: black pixels, the shape only in the alpha channel.
struct TrayImage
{
    std::vector<std::uint8_t> rgba;
    int width = 0;
    int height = 0;
};
Result<TrayImage> tray_icon();

// The glyph as the tray shows it on Linux, where no template image exists and the panel behind
// the icon may be dark or light whatever the palette says: drawn in ink, ringed by a halo of the
// opposite lightness so it stands out on either.
QImage tray_glyph_image(const TrayImage& glyph, const QColor& ink);

class Tray : public QObject
{
    Q_OBJECT
public:
    struct Handlers
    {
        // A left click, with the icon's rectangle when the tray reports one.
        std::function<void(const std::optional<Rect>&)> clicked;
        std::function<void(const std::string&)> menu;
    };

    explicit Tray(Handlers handlers, QObject* parent = nullptr);
    ~Tray() override;
    Result<Unit> build(const QString& tooltip);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void clicked();

    Handlers handlers_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
    // An XEmbed tray icon is a widget of ours that reports the press as the click; once its
    // mouse events are seen, the click is taken from the release instead.
    bool embedded_ = false;
};
