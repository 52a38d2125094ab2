#include "manifest.h"
#include "services.h"

#include <gtest/gtest.h>

TEST(Opener, letsThePageOpenOnlyWebMailAndTelephoneAddresses)
{
    struct Case
    {
        const char* url;
        bool allowed;
    };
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
