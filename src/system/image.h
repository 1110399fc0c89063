// Images read for the interface as data: URLs (banner previews).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zelmar::system {

// The size limit of images the interface previews: 20 MiB.
inline constexpr int64_t kPreviewSizeLimit = 20 * 1024 * 1024;

// The image type that the leading bytes announce (PNG, JPEG, WebP, GIF), or
// empty text.
std::string_view sniffImageMIME(std::string_view head);

// The type by content, else by the file name's extension, else image/png.
std::string_view mimeForImage(std::string_view path, std::string_view content);

// "data:<type>;base64,<bytes>" of the file. With a positive limit, a larger
// file fails with "system: image exceeds the preview size limit".
Result<std::string> ImageDataURL(const std::string& path, int64_t limit);

// ImageDataURL with the preview limit; a failure is logged as
// "system: read image failed" before it is returned.
Result<std::string> ReadImageFile(const std::string& path);

}  // namespace zelmar::system
