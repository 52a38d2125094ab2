/*
 * Exercises the services around the desktop window one at a time, from the addresses a page may
 * open to the way its calls reach the core. The string rules are run as tables of input and
 * expected output. The glyph test paints real pixels and measures them, and the bridge test needs
 * a Qt event loop and a one-worker pool, since its answers arrive later than its calls.
 */
#include "app/app_state.h"
#include "manifest.h"
#include "page_bridge.h"
#include "recording_shell.h"
#include "services.h"
#include "shell/command_pool.h"
#include "shell/dispatch.h"
#include "tray.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <cmath>
#include <gtest/gtest.h>

TEST(Opener, letsThePageOpenOnlyWebMailAndTelephoneAddresses)
{
    struct Case
    {
        const char* url;
        bool allowed;
    };
    // The scheme is compared as a whole and without regard to case, so HTTP passes while httpx
    // does not. The app's own linteldocs scheme, plain paths and the empty string are refused as
    // well.
    for (const Case c : {Case{"https://example.com/x", true}, Case{"HTTP://example.com", true},
                         Case{"mailto:a@example.com", true}, Case{"tel:+123", true},
                         Case{"file:///etc/passwd", false}, Case{"javascript:alert(1)", false},
                         Case{"linteldocs://auth", false}, Case{"/home/user", false},
                         Case{"", false}, Case{"httpx://example.com", false}}) {
        EXPECT_EQ(Opener::allows(c.url), c.allowed) << c.url;
    }
}

TEST(Autostart, quotesTheProgramForTheExecKey)
{
    struct Case
    {
        const char* program;
        const char* quoted;
    };
    // A desktop entry's value is unescaped twice when read, once as a string and once as a quoted
    // argument. So a quote, dollar or backquote gets two backslashes here, and a backslash becomes
    // four. A percent sign is doubled because a single one starts a field code.
    for (const Case c : {Case{"/usr/bin/lintel-docs", R"("/usr/bin/lintel-docs")"},
                         Case{"/opt/my apps/lintel", R"("/opt/my apps/lintel")"},
                         Case{R"(/a"b$c`d)", R"("/a\\"b\\$c\\`d")"},
                         Case{R"(/a\b)", R"("/a\\\\b")"}, Case{"/100%/x", R"("/100%%/x")"}}) {
        EXPECT_EQ(desktop_exec_quote(c.program), c.quoted) << c.program;
    }
}

TEST(DeepLinks, takesOnlyTheSchemesOfTheManifestFromTheArguments)
{
    const QStringList args{"/usr/bin/lintel-docs",
                           "linteldocs://auth?code=1",
                           "--flag",
                           "https://example.com",
                           "LintelDocs:x",
                           "linteldocsx:y"};
    // The match ignores case but must reach the colon, so LintelDocs:x is kept as it was written
    // and linteldocsx:y is dropped.
    EXPECT_EQ(DeepLinks::urls_in(args, {"linteldocs"}),
              (QStringList{"linteldocs://auth?code=1", "LintelDocs:x"}));
    EXPECT_TRUE(DeepLinks::urls_in({"/usr/bin/lintel-docs"}, {"linteldocs"}).isEmpty());
}

TEST(Manifest, compiledInManifestDeclaresTheWindowThePolicyAndTheScheme)
{
    auto parsed = compiled_manifest();
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Manifest& m = parsed.value();
    EXPECT_EQ(m.product_name, "Lintel Docs");
    EXPECT_EQ(m.version, "0.1.0");
    EXPECT_EQ(m.description, "Lintel Docs tray and menu-bar sync helper");
    EXPECT_EQ(m.window.label, "status");
    EXPECT_EQ(m.window.width, 720);
    EXPECT_EQ(m.window.height, 820);
    EXPECT_TRUE(m.window.visible && m.window.focus && m.window.transparent &&
                m.window.always_on_top && m.window.skip_taskbar);
    EXPECT_FALSE(m.window.decorations);
    EXPECT_EQ(m.deep_link_schemes, std::vector<std::string>{"linteldocs"});
    // Directive order is part of the contract.
    const std::vector<std::string> order = {"default-src", "connect-src", "script-src",
                                            "style-src",   "img-src",     "font-src"};
    std::size_t at = 0;
    for (const auto& d : order) {
        // Each search starts where the previous directive was found, so one that stands earlier in
        // the policy is missed and fails the check. The added space keeps a longer name from
        // matching.
        const auto found = m.content_security_policy.find(d + " ", at);
        ASSERT_NE(found, std::string::npos) << d;
        at = found;
    }
    EXPECT_NE(m.content_security_policy.find("connect-src 'self' "), std::string::npos);
    EXPECT_NE(m.content_security_policy.find("http://127.0.0.1:*"), std::string::npos);
}

TEST(Manifest, brokenTextIsAFailureNotACrash)
{
    EXPECT_FALSE(parse_manifest("{").ok());
    EXPECT_FALSE(parse_manifest(R"({"identity": {}})").ok());
}

TEST(Notifications, escapeTheBodyOnlyForServersThatReadMarkup)
{
    struct Case
    {
        const char* body;
        bool markup;
        const char* sent;
    };
    // With markup on, angle brackets, ampersand and quotes become entities; with it off, the same
    // body goes out unchanged. The last case holds a dash outside ASCII, so the text has to be
    // read and compared as UTF-8.
    for (const Case c :
         {Case{"hint: <conflicted_files> & \"more\"", true,
               "hint: &lt;conflicted_files&gt; &amp; &quot;more&quot;"},
          Case{"hint: <conflicted_files> & \"more\"", false, "hint: <conflicted_files> & \"more\""},
          Case{"Notes matched 2 trigger(s) — signing cloud invoke", true,
               "Notes matched 2 trigger(s) — signing cloud invoke"}}) {
        EXPECT_EQ(Notifications::body_for(QString::fromUtf8(c.body), c.markup).toStdString(),
                  c.sent)
            << c.body;
    }
}

namespace {

// WCAG contrast between two opaque colours.
double contrast(QRgb a, QRgb b)
{
    // Relative luminance: each channel is scaled to 0..1, made linear by undoing the sRGB curve,
    // then weighted by how bright the eye sees it. White gives 1 and black 0.
    auto lum = [](QRgb c) {
        auto ch = [](int v) {
            const double s = v / 255.0;
            return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
        };
        return 0.2126 * ch(qRed(c)) + 0.7152 * ch(qGreen(c)) + 0.0722 * ch(qBlue(c));
    };
    // The lighter colour goes on top, so the order of the arguments does not matter and the ratio
    // runs from 1 for equal colours to 1.05 / 0.05 = 21 for black on white.
    double la = lum(a), lb = lum(b);
    if (la < lb) {
        std::swap(la, lb);
    }
    return (la + 0.05) / (lb + 0.05);
}

} // namespace

// Whatever the palette's text colour, the glyph must stand out on a dark and on a light panel:
// most of its outline shows at least 3:1 against the panel there.
TEST(TrayGlyph, standsOutOnDarkAndLightPanels_whateverTheInk)
{
    auto glyph = tray_icon();
    ASSERT_TRUE(glyph.ok()) << glyph.error();
    ASSERT_EQ(glyph.value().width, 72);
    for (const QColor ink : {QColor(Qt::black), QColor(Qt::white), QColor("#2e3436")}) {
        const QImage image = tray_glyph_image(glyph.value(), ink);
        for (const QColor panel : {QColor("#1e1e1e"), QColor("#f6f5f4")}) {
            QImage shown(image.size(), QImage::Format_ARGB32);
            shown.fill(panel);
            // The painter is a temporary, so it has finished with the image by the end of this
            // statement and the pixels can be read below. The opaque panel underneath makes each
            // blended pixel opaque, as contrast expects.
            QPainter(&shown).drawImage(0, 0, image);
            int covered = 0;
            int standing_out = 0;
            for (int y = 0; y < shown.height(); ++y) {
                for (int x = 0; x < shown.width(); ++x) {
                    if (qAlpha(image.pixel(x, y)) < 128) {
                        continue;
                    }
                    ++covered;
                    standing_out += contrast(shown.pixel(x, y), panel.rgb()) >= 3.0;
                }
            }
            ASSERT_GT(covered, 300);
            // The glyph and its ring together; without the ring, black on dark shows nothing.
            EXPECT_GT(standing_out, covered / 3)
                << "ink " << ink.name().toStdString() << " on " << panel.name().toStdString();
        }
    }
}

// The page loads while the core starts: its calls wait for the core, then run in the order they
// came, and later ones run at once.
TEST(PageBridge, callsBeforeTheCoreWaitForItInOrder)
{
    int argc = 0;
    QCoreApplication app(argc, nullptr);
    Dispatcher dispatcher;
    dispatcher.add("echo", [](Core&, ArgReader& args) -> Result<Json> {
        std::string text = args.text("text");
        return Json(text);
    });
    CommandPool pool(1); // one worker: answers come in the order of the calls
    Opener opener;
    DirectoryDialog dialog;
    PageBridge bridge(
        dispatcher, pool,
        PageBridge::Services{opener, dialog, [] { return nullptr; }, [] { return std::nullopt; }});
    std::vector<std::pair<int, QString>> answers;
    QObject::connect(&bridge, &PageBridge::answered, [&](int id, bool ok, const QString& value) {
        answers.emplace_back(id, ok ? value : "failed: " + value);
    });
    // Lets the worker finish, then delivers what it posted to this thread, until count answers are
    // in. The 200 rounds bound the wait when an answer never comes.
    auto settle = [&](std::size_t count) {
        for (int i = 0; i < 200 && answers.size() < count; ++i) {
            pool.wait_idle();
            QCoreApplication::processEvents();
        }
    };

    bridge.invoke(1, "echo", R"({"text":"first"})");
    bridge.invoke(2, "echo", R"({"text":"second"})");
    // No answer may come yet, so this runs through all 200 rounds and gives a premature one every
    // chance to show.
    settle(1);
    EXPECT_TRUE(answers.empty()) << "answered before the core was there";

    AppState state;
    testing_support::RecordingShell shell;
    Core core{state, shell};
    bridge.attach(core);
    bridge.invoke(3, "echo", R"({"text":"third"})");
    settle(3);
    const std::vector<std::pair<int, QString>> expected{
        {1, R"("first")"}, {2, R"("second")"}, {3, R"("third")"}};
    EXPECT_EQ(answers, expected);
}
