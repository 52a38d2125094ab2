// Build-time tool: checks the built page against the manifest and writes a C++ source holding the
// manifest and every page asset, Brotli-compressed.
//
//   embed_assets MANIFEST.json DIST_DIR OUT.cpp
//
// The page carries its content security policy in a <meta> tag because the shell's scheme cannot
// send headers; the build fails when that policy is not the manifest's, so the two never drift.
#include <brotli/encode.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Asset
{
    std::string url_path;
    fs::path file;
};

std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + p.string());
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) {
        s.pop_back();
    }
    return s;
}

std::string policy_of(const nlohmann::json& manifest)
{
    std::string out;
    for (const auto& directive : manifest.at("content_security_policy")) {
        if (!out.empty()) {
            out += "; ";
        }
        out += directive.at(0).get<std::string>();
        for (const auto& source : directive.at(1)) {
            out += ' ';
            out += source.get<std::string>();
        }
    }
    return out;
}

std::string html_attribute(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '"') {
            out += "&quot;";
        } else {
            out += c;
        }
    }
    return out;
}

// A pattern's last component may hold one '*' (the build's content hash).
bool matches(const std::string& pattern, const std::string& path)
{
    auto star = pattern.find('*');
    if (star == std::string::npos) {
        return pattern == path;
    }
    const std::string head = pattern.substr(0, star);
    const std::string tail = pattern.substr(star + 1);
    return path.size() >= head.size() + tail.size() && path.compare(0, head.size(), head) == 0 &&
           path.compare(path.size() - tail.size(), tail.size(), tail) == 0 &&
           path.find('/', head.size()) == std::string::npos;
}

std::string mime_of(const std::string& path)
{
    const std::string ext = fs::path(path).extension().string();
    if (ext == ".html") {
        return "text/html";
    }
    if (ext == ".js") {
        return "text/javascript";
    }
    if (ext == ".css") {
        return "text/css";
    }
    if (ext == ".png") {
        return "image/png";
    }
    if (ext == ".svg") {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

std::string compress(const std::string& raw)
{
    std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 16, '\0');
    size_t size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                               raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                               reinterpret_cast<uint8_t*>(out.data()))) {
        throw std::runtime_error("brotli compression failed");
    }
    out.resize(size);
    return out;
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes)
{
    out << "const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) {
            out << "\n";
        }
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    out << "0};\n";
}

int run(const fs::path& manifest_path, const fs::path& dist, const fs::path& out_path)
{
    const std::string manifest_text = read_all(manifest_path);
    const auto manifest = nlohmann::json::parse(manifest_text);

    const std::string policy = policy_of(manifest);
    const std::string built_policy = trim(read_all(dist / "policy.txt"));
    if (built_policy != policy) {
        std::cerr << "embed_assets: the page's policy (" << (dist / "policy.txt").string()
                  << ") is not the manifest's content_security_policy.\n  page:     "
                  << built_policy << "\n  manifest: " << policy
                  << "\nUpdate manifest/manifest.json or the page's policy so they agree.\n";
        return 1;
    }
    const std::string meta =
        "<meta http-equiv=\"Content-Security-Policy\" content=\"" + html_attribute(policy) + "\">";
    if (read_all(dist / "index.html").find(meta) == std::string::npos) {
        std::cerr
            << "embed_assets: " << (dist / "index.html").string()
            << " does not carry the policy as <meta http-equiv=\"Content-Security-Policy\">\n";
        return 1;
    }

    std::vector<std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (entry.is_regular_file()) {
            files.push_back("/" + fs::relative(entry.path(), dist).generic_string());
        }
    }
    std::vector<Asset> assets;
    for (const auto& pattern_json : manifest.at("assets")) {
        const auto pattern = pattern_json.get<std::string>();
        std::vector<std::string> hits;
        for (const auto& f : files) {
            if (matches(pattern, f)) {
                hits.push_back(f);
            }
        }
        if (hits.size() != 1) {
            std::cerr << "embed_assets: expected exactly one file for " << pattern << " in "
                      << dist.string() << ", found " << hits.size() << "\n";
            return 1;
        }
        assets.push_back({hits[0], dist / hits[0].substr(1)});
    }

    std::ostringstream out;
    out << "// Generated by embed_assets from the manifest and the built page. Do not edit.\n"
           "#include \"embedded_assets.h\"\n\nnamespace {\n";
    write_bytes(out, "manifest_bytes", manifest_text);
    for (size_t i = 0; i < assets.size(); ++i) {
        write_bytes(out, "asset_" + std::to_string(i), compress(read_all(assets[i].file)));
    }
    out << "} // namespace\n\nconst EmbeddedAsset embedded_assets[] = {\n";
    for (size_t i = 0; i < assets.size(); ++i) {
        const std::string raw = read_all(assets[i].file);
        out << "    {\"" << assets[i].url_path << "\", \"" << mime_of(assets[i].url_path)
            << "\", asset_" << i << ", sizeof(asset_" << i << ") - 1, " << raw.size() << "},\n";
    }
    out << "};\nconst std::size_t embedded_asset_count = " << assets.size()
        << ";\nconst std::string_view embedded_manifest(reinterpret_cast<const char*>("
           "manifest_bytes), sizeof(manifest_bytes) - 1);\n";

    // Write only on change so an unchanged page does not relink the app.
    const std::string text = out.str();
    std::error_code ec;
    if (fs::exists(out_path, ec) && read_all(out_path) == text) {
        return 0;
    }
    std::ofstream file(out_path, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file) {
        std::cerr << "embed_assets: cannot write " << out_path.string() << "\n";
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::cerr << "usage: embed_assets MANIFEST.json DIST_DIR OUT.cpp\n";
        return 2;
    }
    try {
        return run(argv[1], argv[2], argv[3]);
    } catch (const std::exception& e) {
        std::cerr << "embed_assets: " << e.what() << "\n";
        return 1;
    }
}
