// The page's own scheme: serves the embedded assets from memory. Registered before the
// application object exists (Qt requires it), handled per profile afterwards.
#pragma once

#include <QByteArray>
#include <QWebEngineUrlSchemeHandler>
#include <optional>

inline constexpr const char* page_scheme = "lintel";
inline constexpr const char* page_host = "app";

// The decompressed bytes and MIME type of an asset by URL path; none when there is no such asset.
struct AssetBytes
{
    QByteArray mime;
    QByteArray bytes;
};
std::optional<AssetBytes> find_asset(const QByteArray& path);

// Declares the scheme as secure and CORS-enabled (never local). Call before QApplication.
void register_page_scheme();

class AssetSchemeHandler : public QWebEngineUrlSchemeHandler
{
public:
    using QWebEngineUrlSchemeHandler::QWebEngineUrlSchemeHandler;
    void requestStarted(QWebEngineUrlRequestJob* job) override;
};
