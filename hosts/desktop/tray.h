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

private:
    Handlers handlers_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
};
