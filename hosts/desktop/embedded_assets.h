// The manifest and the page's files, compiled into the executable by the build (embed_assets).
#pragma once

#include <cstddef>
#include <string_view>

struct EmbeddedAsset
{
    const char* path; // URL path, e.g. "/index.html"
    const char* mime;
    const unsigned char* brotli;
    std::size_t brotli_size;
    std::size_t size; // decompressed
};

extern const EmbeddedAsset embedded_assets[];
extern const std::size_t embedded_asset_count;
extern const std::string_view embedded_manifest;
