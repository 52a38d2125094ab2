/*
 * Turns start at login on or off by writing or removing a desktop entry in the user's autostart
 * folder. The file name comes from the identifier, so both directions meet at the same path, and
 * the Exec line holds the running executable's path, quoted by desktop_exec_quote.
 */
#include "services.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

std::string desktop_exec_quote(const std::string& program)
{
    // The Exec key quotes arguments with double quotes and backslash-escapes " ` $ and \ in
    // them; the key's value is then itself a string whose backslashes are doubled, and % is
    // doubled for field codes.
    std::string quoted = "\"";
    for (char c : program) {
        // Two backslashes go before the character: reading the value as a string halves them, and
        // the Exec quoting then consumes the one left. For example /opt/a$b becomes "/opt/a\\$b".
        if (c == '"' || c == '`' || c == '$') {
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            // Four for one, halved once by each of the two readings.
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

Autostart::Autostart(std::string identifier, std::string product_name)
    : identifier_(std::move(identifier)), product_name_(std::move(product_name))
{
}

std::string Autostart::entry_path() const
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return (config + "/autostart/" + QString::fromStdString(identifier_) + ".desktop")
        .toStdString();
}

void Autostart::set_enabled(bool enabled) const
{
    const QString path = QString::fromStdString(entry_path());
    if (!enabled) {
        QFile::remove(path);
        return;
    }
    // The autostart folder may not exist yet, and QSaveFile doesn't create it.
    QDir().mkpath(QFileInfo(path).absolutePath());
    const std::string program = QCoreApplication::applicationFilePath().toStdString();
    const std::string entry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=" +
                              product_name_ +
                              "\n"
                              "Exec=" +
                              desktop_exec_quote(program) +
                              "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n";
    // Writes to a temporary file that commit renames into place, so a failed write leaves the
    // earlier entry whole.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(entry.data(), static_cast<qint64>(entry.size()));
        (void)file.commit();
    }
}
