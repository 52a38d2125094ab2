/*
 * Answers the page's requests from the asset table compiled into the executable. Once the scheme
 * is registered, requestStarted checks method and host, has find_asset look up and decompress the
 * match, and hands the bytes to the job as a device. Nothing is cached, so a repeated request
 * decompresses again.
 */
#include "asset_scheme.h"

#include "embedded_assets.h"

#include <QBuffer>
#include <QUrl>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <brotli/decode.h>

std::optional<AssetBytes> find_asset(const QByteArray& path)
{
    const QByteArray wanted = path == "/" ? QByteArray("/index.html") : path;
    for (std::size_t i = 0; i < embedded_asset_count; ++i) {
        const EmbeddedAsset& a = embedded_assets[i];
        if (wanted != a.path) {
            continue;
        }
        QByteArray bytes(static_cast<qsizetype>(a.size), Qt::Uninitialized);
        size_t size = a.size;
        // size goes in as the room in the buffer and comes back as the bytes written, so output
        // shorter than the table says is refused like a failed decode.
        if (BrotliDecoderDecompress(a.brotli_size, a.brotli, &size,
                                    reinterpret_cast<uint8_t*>(bytes.data())) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            size != a.size) {
            return std::nullopt;
        }
        return AssetBytes{QByteArray(a.mime), bytes};
    }
    return std::nullopt;
}

void register_page_scheme()
{
    QWebEngineUrlScheme scheme(page_scheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure so the page is a secure context; CORS-enabled so module scripts load. Never
    // LocalScheme: that would let the page read local files.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

void AssetSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (job->requestMethod() != "GET" || url.host() != page_host) {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    // Compared in percent-encoded form: a space in the URL looks for %20 in the table.
    auto asset = find_asset(url.path(QUrl::FullyEncoded).toUtf8());
    if (!asset) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    // The reply is read after this function returns, so the buffer belongs to the job and is
    // deleted with it.
    auto* buffer = new QBuffer(job);
    buffer->setData(asset->bytes);
    buffer->open(QIODevice::ReadOnly);
    job->reply(asset->mime, buffer);
}
