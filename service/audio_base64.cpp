/*
 * Feeds the whole text to the shared decoder, lets Finish judge the ending, and folds either
 * failure into one error.
 */
#include "service/audio_base64.h"

#include "base/base64.h"

namespace zelmar::service {

Result<std::string> DecodeAudioBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Base64Decoder decoder;
  Error err = decoder.Write(text, out);
  if (!err) err = decoder.Finish(out);
  if (err) return Fail(Error::New("audio: invalid Base64"));
  return out;
}

}  // namespace zelmar::service
