/*
 * Reads the JSON manifest into a Manifest, either from given text or from the copy embedded in the
 * executable. Fields are fetched with at and get, which throw on a missing key or a type that
 * doesn't convert, and one catch turns that into a Failure carrying the message. So a caller gets
 * a fully read Manifest or none.
 */
#include "manifest.h"

#include "embedded_assets.h"

#include <nlohmann/json.hpp>

Result<Manifest> parse_manifest(std::string_view text)
{
    try {
        const auto j = nlohmann::json::parse(text);
        Manifest m;
        const auto& id = j.at("identity");
        m.product_name = id.at("product_name").get<std::string>();
        m.version = id.at("version").get<std::string>();
        m.identifier = id.at("identifier").get<std::string>();
        m.description = id.at("description").get<std::string>();
        // Only the first window is used; an empty list throws and so fails the parse.
        const auto& w = j.at("windows").at(0);
        m.window.label = w.at("label").get<std::string>();
        m.window.page = w.at("page").get<std::string>();
        m.window.title = w.at("title").get<std::string>();
        m.window.width = w.at("width").get<int>();
        m.window.height = w.at("height").get<int>();
        m.window.visible = w.at("visible").get<bool>();
        m.window.focus = w.at("focus").get<bool>();
        m.window.transparent = w.at("transparent").get<bool>();
        m.window.decorations = w.at("decorations").get<bool>();
        m.window.always_on_top = w.at("always_on_top").get<bool>();
        m.window.skip_taskbar = w.at("skip_taskbar").get<bool>();
        // Joins [name, [sources]] pairs into one policy line: [["default-src", ["'self'"]],
        // ["img-src", ["'self'", "data:"]]] becomes default-src 'self'; img-src 'self' data:
        for (const auto& directive : j.at("content_security_policy")) {
            if (!m.content_security_policy.empty()) {
                m.content_security_policy += "; ";
            }
            m.content_security_policy += directive.at(0).get<std::string>();
            for (const auto& source : directive.at(1)) {
                m.content_security_policy += " " + source.get<std::string>();
            }
        }
        m.deep_link_schemes = j.at("deep_link_schemes").get<std::vector<std::string>>();
        return m;
    } catch (const std::exception& e) {
        return Failure{std::string("invalid manifest: ") + e.what()};
    }
}

Result<Manifest> compiled_manifest()
{
    return parse_manifest(embedded_manifest);
}
