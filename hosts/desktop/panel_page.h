// The panel's web page: stays on our own scheme. Navigation elsewhere is refused; links to web,
// mail and telephone addresses (and pages that would open a new window) go to the opener.
#pragma once

#include <QWebEnginePage>

class Opener;

class PanelPage : public QWebEnginePage
{
    Q_OBJECT
public:
    PanelPage(QWebEngineProfile* profile, const Opener& opener, QObject* parent = nullptr);

    static bool is_own(const QUrl& url);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool is_main_frame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    const Opener& opener_;
};
