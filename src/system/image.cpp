/*
 * Turns an image file into a data: URL that carries its bytes as base64. ReadImageFile calls
 * ImageDataURL, which gathers the whole file in memory and then lets mimeForImage name the type
 * from those bytes, or from the path when they tell nothing. The size limit is tested first on the
 * size from stat and again after each chunk read. Nothing is kept between calls.
 */
#include "system/image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "logging/logger.h"
#include "system/paths.h"

namespace zelmar::system {

std::string_view sniffImageMIME(std::string_view head) {
  if (head.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
  if (head.starts_with("\xff\xd8\xff")) return "image/jpeg";
  // The length test must come first: substr(8, 4) throws on text shorter than 8 bytes. Bytes 4 to
  // 7 hold the RIFF size, which differs from file to file, so they are not compared.
  if (head.size() >= 12 && head.starts_with("RIFF") && head.substr(8, 4) == "WEBP") {
    return "image/webp";
  }
  if (head.starts_with("GIF87a") || head.starts_with("GIF89a")) return "image/gif";
  return "";
}

std::string_view mimeForImage(std::string_view path, std::string_view content) {
  if (std::string_view sniffed = sniffImageMIME(content); !sniffed.empty()) return sniffed;
  // Reached only when the content shows no known signature. BMP is not sniffed, so it is
  // recognised by name alone.
  std::string ext = LowerExtension(path);
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".webp") return "image/webp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".bmp") return "image/bmp";
  return "image/png";
}

Result<std::string> ImageDataURL(const std::string& path, int64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("system: stat %s: %w", path, Error::FromErrno("stat", path, errno)));
  }
  // A limit of zero or less turns off this test and the one in the read loop.
  if (limit > 0 && st.st_size > limit) {
    return Fail(Error::New("system: image exceeds the preview size limit"));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(Errorf("system: read %s: %w", path, Error::FromErrno("open", path, errno)));
  }
  std::string content;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Taken before close, which may overwrite errno.
      Error err = Error::FromErrno("read", path, errno);
      ::close(fd);
      return Fail(Errorf("system: read %s: %w", path, err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // The file may have grown since it was measured.
    if (limit > 0 && static_cast<int64_t>(content.size()) > limit) {
      ::close(fd);
      return Fail(Error::New("system: image exceeds the preview size limit"));
    }
  }
  ::close(fd);
  return "data:" + std::string(mimeForImage(path, content)) + ";base64," + Base64Encode(content);
}

Result<std::string> ReadImageFile(const std::string& path) {
  Result<std::string> url = ImageDataURL(path, kPreviewSizeLimit);
  if (!url) logging::Warn("system: read image failed", {{"path", path}, {"err", url.error()}});
  return url;
}

}  // namespace zelmar::system
