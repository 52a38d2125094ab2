/*
 * Asks for a folder without blocking and passes the choice, or nothing on cancel, to the callback
 * at most once.
 */
#include "services.h"

#include <QFileDialog>
#include <memory>

void DirectoryDialog::pick(QWidget* parent, std::function<void(std::optional<QString>)> done) const
{
    auto* dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The lambda's own captures are const; through the shared pointer the callback can still be
    // emptied.
    auto answer = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    QObject::connect(dialog, &QDialog::finished, dialog, [dialog, answer](int result) {
        if (!*answer) {
            return;
        }
        // Emptied before the call, so a second finished signal finds nothing to run.
        auto reply = std::exchange(*answer, nullptr);
        const QStringList chosen = dialog->selectedFiles();
        if (result == QDialog::Accepted && !chosen.isEmpty()) {
            reply(chosen.first());
        } else {
            reply(std::nullopt);
        }
    });
    // open(), not exec(): exec would run a nested event loop on the GUI thread.
    dialog->open();
}
