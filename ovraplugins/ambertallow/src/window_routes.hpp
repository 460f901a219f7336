#pragma once

// The request paths of the remote window protocol and their parsers: which
// window a path names, and which of a window's routes takes a request. The
// parsers are plain functions, for any thread; they read each character once,
// without recursion, so that a long path costs neither stack nor time.
// window_routes.cpp also hands each route to its Window handler (API thread).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ambertallow {

// A window's routes, by the path after the window's prefix. The numbers are
// digits only, and each must fit its type.
namespace route {

// GET "/": the client page.
struct MainPage {};
// GET "/image/<main>/<image>/<0|1>/<width>/<height>/<first event>/" and the
// events, each of A-Z, 0-9, '_' and '-' and ended by a slash.
struct Image {
    uint64_t mainIdx;
    uint64_t imgIdx;
    int immediate;
    int width;
    int height;
    uint64_t startEventIdx;
    std::string events;
};
// GET "/iframe/<main>/<any digits>/".
struct Iframe {
    uint64_t mainIdx;
};
// GET "/download/<index>/" and any name without a line break.
struct Download {
    uint64_t downloadIdx;
};
// GET "/upload/": the upload dialog.
struct UploadForm {};
// POST "/upload/": the upload dialog's forms.
struct UploadPost {};
// GET "/close/<main>/": the client page unloads.
struct Close {
    uint64_t mainIdx;
};
// GET "/prev/" and GET "/next/": the history steps around the client page.
struct Prev {};
struct Next {};
// GET "/goto/" and the address, as the client sent it.
struct Goto {
    std::string uri;
};

}

using WindowRoute = std::variant<
    route::MainPage,
    route::Image,
    route::Iframe,
    route::Download,
    route::UploadForm,
    route::UploadPost,
    route::Close,
    route::Prev,
    route::Next,
    route::Goto>;

// The handle of a path "/<handle>/" followed by anything without a line
// break; none for any other path.
std::optional<uint64_t> parseWindowHandlePath(std::string_view path);

// The rest of path after a window's path prefix, when path begins with the
// prefix; compared in a time that does not tell where they differ.
std::optional<std::string_view> windowPathRest(std::string_view path, std::string_view pathPrefix);

// Whether the path has the shape "/<handle>/<secret>/upload/", the only
// window path that takes an upload; the upload gate judges the window and
// the secret.
bool isWindowUploadPath(std::string_view path);

// The route that takes a window's request, by its method and its path after
// the window's prefix; none when no route does.
std::optional<WindowRoute> parseWindowRoute(std::string_view method, std::string_view rest);

}
