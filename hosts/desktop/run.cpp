#include "run.h"

#include "app/setup.h"
#include "asset_scheme.h"
#include "desktop_shell.h"
#include "manifest.h"
#include "page_bridge.h"
#include "panel_page.h"
#include "panel_window.h"
#include "services.h"
#include "shell/command_pool.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QTimer>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// Remote debugging opens the page to anyone on the port, so it is on only when a test asks for
// it, and only on the loopback interface.
void set_remote_debugging()
{
    ::unsetenv("QTWEBENGINE_REMOTE_DEBUGGING");
    const char* port = std::getenv("LINTEL_REMOTE_DEBUG_PORT");
    if (!port || !*port) {
        return;
    }
    char* end = nullptr;
    const long n = std::strtol(port, &end, 10);
    if (*end == '\0' && n > 0 && n < 65536) {
        ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", ("127.0.0.1:" + std::to_string(n)).c_str(), 1);
    }
}

// The links the app was opened with, as a script literal: a JSON array, or null.
QString deep_links_literal(const std::optional<QStringList>& urls)
{
    if (!urls) {
        return "null";
    }
    return QString::fromUtf8(
        QJsonDocument(QJsonArray::fromStringList(*urls)).toJson(QJsonDocument::Compact));
}

QString bridge_script(const std::optional<QStringList>& deep_links)
{
    // qwebchannel.js first (a qrc: script would be refused by the page's policy), then ours.
    QFile channel(":/qtwebchannel/qwebchannel.js");
    QFile bridge(":/lintel/bridge.js");
    if (!channel.open(QIODevice::ReadOnly) || !bridge.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(channel.readAll()) + "\n" +
           QString::fromUtf8(bridge.readAll())
               .replace("@SCHEME@", page_scheme)
               .replace("@DEEP_LINKS@", deep_links_literal(deep_links));
}

[[noreturn]] void finish(int status)
{
    std::fflush(stdout);
    std::fflush(stderr);
    // The engine thread is never joined and the command thread may be inside git: leave without
    // running destructors under them.
    ::_exit(status);
}

// Setup may already have started the engine thread, so this leaves the same way as quitting.
[[noreturn]] void fail(const std::string& why)
{
    std::fprintf(stderr, "error while running Lintel Docs: %s\n", why.c_str());
    finish(1);
}

} // namespace

int run(int argc, char** argv)
{
    set_remote_debugging();
    register_page_scheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    const auto parsed = compiled_manifest();
    if (!parsed.ok()) {
        fail(parsed.error());
    }
    const Manifest& m = parsed.value();
    QApplication::setApplicationName("lintel-docs");
    QApplication::setApplicationDisplayName(QString::fromStdString(m.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(m.version));
    QApplication::setDesktopFileName(QString::fromStdString(m.identifier));
    QApplication::setQuitOnLastWindowClosed(false);

    // Services, in their fixed order.
    Opener opener;
    DirectoryDialog dialog;
    Notifications notifications;
    QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty()) {
        runtime = QDir::tempPath();
    }
    DeepLinks deep_links(runtime + "/" + QString::fromStdString(m.identifier) + ".sock",
                         m.deep_link_schemes,
                         DeepLinks::urls_in(QApplication::arguments(), m.deep_link_schemes));
    switch (deep_links.start()) {
    case DeepLinks::Start::forwarded:
        finish(0);
    case DeepLinks::Start::failed:
        fail("cannot listen for deep links: " + deep_links.error().toStdString());
    case DeepLinks::Start::primary:
        break;
    }
    Autostart autostart(m.identifier, m.product_name);

    // The core starts first, on a thread of its own: the setup step runs git in every linked
    // folder, while this thread creates the window and loads the page (the web engine needs its
    // event loop for that). The page's commands wait for the core. The thread is never joined
    // (finish() leaves without waiting), like the engine thread that setup starts.
    DesktopShell shell(m, opener, notifications, autostart);
    auto dir = config_dir();
    if (!dir.ok()) {
        fail(dir.error());
    }
    std::shared_ptr<AppState> app_state;
    std::optional<Core> core;
    PageBridge* bridge_made = nullptr;
    // On the GUI thread, once both the core and the bridge exist (whichever comes last; the web
    // engine may run queued calls while it creates the window).
    auto connect_core = [&] {
        if (core && bridge_made) {
            shell.attach(*core, *bridge_made);
            bridge_made->attach(*core);
        }
    };
    std::thread([&, config = dir.value()] {
        auto state = setup(shell, config);
        QMetaObject::invokeMethod(
            &shell,
            [&, state = std::move(state)] {
                if (!state.ok()) {
                    fail(state.error());
                }
                app_state = state.value();
                core.emplace(Core{*app_state, shell});
                connect_core();
            },
            Qt::QueuedConnection);
    }).detach();

    // The one window, from the manifest.
    auto* profile = new QWebEngineProfile("status", &app);
    auto* assets = new AssetSchemeHandler(&app);
    profile->installUrlSchemeHandler(page_scheme, assets);
    auto* page = new PanelPage(profile, opener, &app);
    PanelWindow panel(m.window, page);
    shell.set_panel(panel);

    const Dispatcher dispatcher = make_dispatcher();
    auto* commands = new CommandPool(); // never destroyed: see finish()
    PageBridge bridge(dispatcher, *commands,
                      PageBridge::Services{opener, dialog, [&panel] { return &panel; },
                                           [&deep_links] { return deep_links.initial(); }});
    QObject::connect(&deep_links, &DeepLinks::received, &bridge, &PageBridge::send_deep_links);
    QObject::connect(&bridge, &PageBridge::firstScreenDrawn, &shell,
                     &DesktopShell::first_screen_drawn);
    bridge_made = &bridge;
    connect_core();

    QWebChannel channel;
    channel.registerObject("shell", &bridge);
    page->setWebChannel(&channel);
    QWebEngineScript script;
    script.setName("lintel-bridge");
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(false);
    script.setSourceCode(bridge_script(deep_links.initial()));
    page->scripts().insert(script);

    page->load(QUrl(
        QString("%1://%2/%3").arg(page_scheme, page_host, QString::fromStdString(m.window.page))));
    if (m.window.visible) {
        // Shown once the page's document and scripts are in (or its load ended without them, or
        // at the latest after 2 s). Showing the window takes this thread some 30 ms, and the
        // page's files and the steps of its loading are served here, so showing it at once held
        // the page up by as much; the page draws nothing before its first screen, which comes
        // later, so the panel shows that screen no later.
        const auto show_first = [&panel, focus = m.window.focus] { panel.show_at_start(focus); };
        QObject::connect(&bridge, &PageBridge::pageReady, &panel, show_first);
        QObject::connect(page, &QWebEnginePage::loadFinished, &panel, show_first);
        QTimer::singleShot(2000, &panel, show_first);
    }

    finish(app.exec());
}
