/*
 * Decides whether a navigation loads here, goes to the desktop's opener or is dropped. A
 * new-window request gets a temporary page from createWindow(), whose first navigation request
 * reveals the address and ends that page.
 */
#include "panel_page.h"

#include "asset_scheme.h"
#include "services.h"

namespace {

// Stands in for a new window just long enough to learn its address, then hands that to the
// opener; no second window ever exists.
class HandOffPage : public QWebEnginePage
{
public:
    HandOffPage(QWebEngineProfile* profile, const Opener& opener, QObject* parent)
        : QWebEnginePage(profile, parent), opener_(opener)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        const std::string target = url.toString(QUrl::FullyEncoded).toStdString();
        if (Opener::allows(target)) {
            opener_.open(target);
        }
        // Deferred because the engine is still inside this page's call; a direct delete would
        // destroy the object under it.
        deleteLater();
        return false;
    }

private:
    const Opener& opener_;
};

} // namespace

PanelPage::PanelPage(QWebEngineProfile* profile, const Opener& opener, QObject* parent)
    : QWebEnginePage(profile, parent), opener_(opener)
{
}

bool PanelPage::is_own(const QUrl& url)
{
    return url.scheme() == page_scheme && url.host() == page_host;
}

bool PanelPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame)
{
    if (is_own(url)) {
        return true;
    }
    if (is_main_frame && type == NavigationTypeLinkClicked) {
        const std::string target = url.toString(QUrl::FullyEncoded).toStdString();
        if (Opener::allows(target)) {
            opener_.open(target);
        }
    }
    return false;
}

QWebEnginePage* PanelPage::createWindow(WebWindowType)
{
    return new HandOffPage(profile(), opener_, this);
}
