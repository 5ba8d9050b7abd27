#include "base/mime.hpp"

#include <gtest/gtest.h>

namespace tessaline {
namespace {

TEST(Mime, TypesByExtension) {
    struct Case {
        const char* ext;
        const char* type;
    };
    const Case cases[] = {
        {.ext = "html", .type = "text/html"},       {.ext = "HTM", .type = "text/html"},
        {.ext = "js", .type = "text/javascript"},   {.ext = "mjs", .type = "text/javascript"},
        {.ext = "Css", .type = "text/css"},         {.ext = "json", .type = "application/json"},
        {.ext = "png", .type = "image/png"},        {.ext = "JPG", .type = "image/jpeg"},
        {.ext = "jpeg", .type = "image/jpeg"},      {.ext = "svg", .type = "image/svg+xml"},
        {.ext = "webp", .type = "image/webp"},      {.ext = "woff2", .type = "font/woff2"},
        {.ext = "mp3", .type = "audio/mpeg"},       {.ext = "mp4", .type = "video/mp4"},
        {.ext = "txt", .type = "text/plain"},       {.ext = "wasm", .type = "application/wasm"},
        {.ext = "pdf", .type = "application/pdf"},
    };
    for (const auto& c : cases) EXPECT_EQ(mime_type_for_extension(c.ext), c.type) << c.ext;
    for (const char* unknown : {"", "exe", "html5", "h", ".html", "tar.gz"}) {
        EXPECT_FALSE(mime_type_for_extension(unknown).has_value()) << unknown;
    }
}

TEST(Mime, ContentTypeOfAPath) {
    struct Case {
        const char* path;
        const char* type;
    };
    const Case cases[] = {
        {.path = "/index.html", .type = "text/html"},
        {.path = "/timer.js", .type = "text/javascript"},
        {.path = "/icon-colors.css", .type = "text/css"},
        {.path = "/media/clip.v2.WEBM", .type = "video/webm"},
        {.path = "/archive.tar.gz", .type = "application/octet-stream"},
        {.path = "/folder.html/readme", .type = "application/octet-stream"},
        {.path = "/.css", .type = "application/octet-stream"},
        {.path = "/file.", .type = "application/octet-stream"},
        {.path = "", .type = "application/octet-stream"},
        {.path = "C:\\课件\\page.htm", .type = "text/html"},
    };
    for (const auto& c : cases) EXPECT_EQ(content_type_for_path(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace tessaline
