// Test support for the service: a small HTTP/1.1 client over real sockets,
// WAV files built in memory, and speech spoken by flite at test time.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/process.h"
#include "service/recognizer.h"

namespace zelmar::service::testing {

struct Answer {
  int Status = 0;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Headers;

  // The header called `name` (any case), or empty.
  std::string Header(std::string_view name) const {
    for (const auto& [k, v] : Headers) {
      if (boost::beast::iequals(k, name)) return v;
    }
    return {};
  }
};

struct Call {
  std::string Method = "POST";
  std::string Target = {};
  std::string Body = {};
  std::string Token = {};  // sent as a bearer token when not empty
  std::vector<std::pair<std::string, std::string>> Headers = {};
};

// One connection to the server; requests are sent one after another on it.
class Connection {
 public:
  explicit Connection(uint16_t port) : socket_(ioc_) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
    socket_.connect(ep);
  }

  // Sends `call` and reads the whole answer. A failure shows as Status 0.
  Answer Send(const Call& call) {
    namespace http = boost::beast::http;
    http::request<http::string_body> req(http::string_to_verb(call.Method), call.Target, 11);
    req.set(http::field::host, "127.0.0.1");
    if (!call.Token.empty()) req.set(http::field::authorization, "Bearer " + call.Token);
    if (call.Method == "POST") req.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : call.Headers) req.set(k, v);
    req.body() = call.Body;
    req.prepare_payload();
    boost::beast::error_code ec;
    http::write(socket_, req, ec);
    if (ec) return {};
    return Read(call.Method == "HEAD");
  }

  // Writes raw bytes, for requests the client above would not send.
  bool WriteRaw(std::string_view bytes) {
    boost::beast::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // Reads one answer; `head` for the answer to a HEAD request, which has no body.
  Answer Read(bool head = false) {
    namespace http = boost::beast::http;
    http::response_parser<http::string_body> parser;
    parser.skip(head);
    parser.body_limit(64 * 1024 * 1024);
    boost::beast::error_code ec;
    http::read(socket_, buffer_, parser, ec);
    if (ec) return {};
    Answer a;
    a.Status = static_cast<int>(parser.get().result_int());
    a.Body = parser.get().body();
    for (const auto& field : parser.get()) {
      a.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return a;
  }

  // Ends the sending side and reads answers until the server closes: the
  // status of each, in order.
  std::vector<int> StatusesUntilClosed() {
    boost::beast::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    std::vector<int> statuses;
    for (Answer a = Read(); a.Status != 0; a = Read()) statuses.push_back(a.Status);
    return statuses;
  }

  void Close() {
    boost::beast::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

inline Answer Send(uint16_t port, const Call& call) {
  Connection c(port);
  return c.Send(call);
}

// The recogniser with Debian's en-us model, loaded once for the whole test
// program because loading takes about a second.
inline Recognizer& SharedRecognizer() {
  static std::unique_ptr<Recognizer> recognizer = [] {
    Result<std::unique_ptr<Recognizer>> r =
        Recognizer::Load(RecognizerModel::InFolder(kDefaultModelFolder));
    if (!r) {
      std::fprintf(stderr, "cannot load the speech model: %s\n", r.error().Message().c_str());
      std::abort();
    }
    return std::move(*r);
  }();
  return *recognizer;
}

inline void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A chunk: identifier, size, data and the pad byte of an odd size.
inline std::string Chunk(std::string_view id, std::string_view data) {
  std::string out(id);
  PutLE(out, data.size(), 4);
  out += data;
  if (data.size() % 2) out += '\0';
  return out;
}

inline std::string FmtChunk(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string f;
  uint16_t align = static_cast<uint16_t>(channels * bits / 8);
  PutLE(f, format, 2);
  PutLE(f, channels, 2);
  PutLE(f, rate, 4);
  PutLE(f, uint64_t{rate} * align, 4);
  PutLE(f, align, 2);
  PutLE(f, bits, 2);
  return Chunk("fmt ", f);
}

// A RIFF/WAVE file of the given chunks.
inline std::string Riff(std::string_view chunks) {
  std::string out = "RIFF";
  PutLE(out, chunks.size() + 4, 4);
  out += "WAVE";
  out += chunks;
  return out;
}

// A 16 kHz mono 16-bit WAV file of `samples`.
inline std::string PcmWav(std::string_view samples) {
  return Riff(FmtChunk(1, 1, 16000, 16) + Chunk("data", samples));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Speaks `text` with flite's slt voice (or, `russian`, Festival's Russian
// voice) into `dir`/speech.wav as 16 kHz mono 16-bit PCM (resampled by
// ffmpeg) and returns the file's bytes.
inline Result<std::string> Speak(std::string_view text, const std::string& dir,
                                 bool russian = false) {
  std::string raw = dir + "/speech-raw.wav";
  std::string wav = dir + "/speech.wav";
  auto run = [](platform::ProcessSpec command) -> Error {
    std::string stderrText;
    Result<platform::ProcessOutput> out = platform::RunProcessOutput(
        Context::Background(), command, [&](std::string_view c) { stderrText += c; });
    if (!out) return out.error();
    if (!out->Status.Success()) {
      return Errorf("%s failed (%s): %s", command.Path, out->Status.String(), stderrText);
    }
    return {};
  };
  Error spoken;
  if (russian) {
    // Festival's Russian voice reads lower-case UTF-8 from a file.
    std::string textFile = dir + "/speech.txt";
    std::ofstream(textFile, std::ios::binary | std::ios::trunc) << text;
    spoken = run({.Path = "text2wave",
                  .Args = {"-eval", "(voice_msu_ru_nsh_clunits)", textFile, "-o", raw}});
  } else {
    spoken = run({.Path = "flite", .Args = {"-voice", "slt", "-t", std::string(text), "-o", raw}});
  }
  if (spoken) return Fail(spoken);
  if (Error err = run({.Path = "ffmpeg",
                       .Args = {"-nostdin", "-loglevel", "error", "-y", "-i", raw, "-ar", "16000",
                                "-ac", "1", "-c:a", "pcm_s16le", "-map_metadata", "-1", wav}})) {
    return Fail(err);
  }
  return ReadFile(wav);
}

// Russian speech, by Festival's Russian voice.
inline Result<std::string> SpeakRussian(std::string_view text, const std::string& dir) {
  return Speak(text, dir, true);
}

}  // namespace zelmar::service::testing
