// The media handler the shell mounts under /media/: the current project's
// output folder (the root space) and the current clip outputs by digest (the
// export space), GET and HEAD only, with byte ranges and conditional
// requests. A request never leaves the root: the path is resolved and
// opened in one walk below the root's descriptor, and the bytes come from
// that same descriptor, so a link swapped in meanwhile cannot lead out. File
// bodies go out as a file range that the server sends with sendfile.
//
// Thread safety: Serve may run on several threads at once; the handler
// keeps no state and asks its callbacks on every request.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "serve/http_answer.h"

namespace zelmar::media {

// The media root: the open project's output folder, or empty without one.
using RootFunc = std::function<std::string()>;
// The output path of every current clip that has one.
using OutputsFunc = std::function<std::vector<std::string>()>;

using Request = boost::beast::http::request<boost::beast::http::string_body>;

class Handler {
 public:
  Handler(RootFunc root, OutputsFunc outputs)
      : root_(std::move(root)), outputs_(std::move(outputs)) {}

  serve::HttpAnswer ServeHTTP(const Request& req) const;

 private:
  RootFunc root_;
  OutputsFunc outputs_;
};

// "/media/export/" + the SHA-256 of the cleaned path + its extension,
// percent-encoded.
std::string OutputURL(std::string_view path);

// The Content-Type for a file name, or empty text when none is known.
std::string contentTypeFor(std::string_view path);

// The /media/ URL of a local file: the export URL of a current output, the
// root-space URL of a file below the root (its path percent-encoded; the
// handler decodes it once), else empty text (with the warning
// "system: media path outside output dir").
std::string MediaURL(std::string_view root, const std::vector<std::string>& outputs,
                     std::string_view path);

}  // namespace zelmar::media
