// The release host over TLS with a certificate made for the test, and the
// Host check both of the service's servers make.
#include "service/releases.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "service/listen.h"
#include "testsupport/test_folder.h"

namespace zelmar::service {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using testsupport::TestFolder;

// Runs ValidHostField over accepted and refused values in one table. The value is the trace of its
// row, and EXPECT lets the remaining rows run after a failure.
TEST(ValidHostField, TakesAHostAndAPortOnly) {
  struct HostCase {
    std::string_view value;
    bool valid;
  };
  // Many refused rows are an accepted form with one thing broken: "ex%41mple.test" has two hex
  // digits after the percent sign where "ex%4" has one, and "[::1]" has the bracket that "[::1"
  // lacks. "localhost:" shows that a port may be empty, while "87a" shows that it may not hold a
  // letter.
  const HostCase kCases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8787", true},
      {"localhost:", true},
      {"", true},  // a target without an authority
      {"[::1]:8787", true},
      {"[::1]", true},
      {"[v1.fe80::a+en1]", true},
      {"ex%41mple.test", true},
      {"a-b_c~d.test:443", true},
      {"127.0.0.1:8787/../..", false},
      {"127.0.0.1/x", false},
      {"127.0.0.1:87a", false},
      {"127.0.0.1:8787:1", false},
      {"user@127.0.0.1", false},
      {"exa mple.test", false},
      {"ex%4", false},
      {"ex%zzample", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[zz::1]", false},
      {"[v.x]", false},
      {"host?q", false},
      {"host#f", false},
      {"h\tost", false},
  };
  for (const HostCase& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(ValidHostField(c.value), c.valid);
  }
}

// A self-signed certificate and its key, written as PEM files in `folder`.
void WriteCertificate(const std::string& folder) {
  // The ASSERTs leave only this function, not the test that called it. Without the PEM files Start
  // then fails, and the test stops at its own check of the host.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  ASSERT_TRUE(cert);
  // X.509 versions count from zero, so 2 stands for version 3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from now for 3600 seconds, one hour.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equal to subject makes the certificate self-signed. Signing comes last because the
  // signature covers the fields set before it.
  X509_set_issuer_name(cert.get(), name);
  // X509_sign returns the size of the signature, or 0 on failure.
  ASSERT_GT(X509_sign(cert.get(), key.get(), EVP_sha256()), 0);
  // The deleter closes each file when the function returns, which flushes the PEM text before
  // Start reads it.
  std::unique_ptr<FILE, decltype(&fclose)> certFile(fopen((folder + "/cert.pem").c_str(), "w"),
                                                    fclose);
  std::unique_ptr<FILE, decltype(&fclose)> keyFile(fopen((folder + "/key.pem").c_str(), "w"),
                                                   fclose);
  ASSERT_TRUE(certFile && keyFile);
  ASSERT_EQ(PEM_write_X509(certFile.get(), cert.get()), 1);
  // No cipher and no password: the key is written unencrypted, so it loads without a prompt.
  ASSERT_EQ(PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr),
            1);
}

struct TlsAnswer {
  int status = 0;  // 0: no answer
  std::string location;
  std::string body;
};

// Sends `request` as it stands over TLS and reads one answer; every read
// gives up after ten seconds.
TlsAnswer TlsExchange(uint16_t port, const std::string& request) {
  asio::io_context ioc;
  ssl::context tls(ssl::context::tls_client);
  // The certificate is self-signed and known to no trust store, so verification would end the
  // handshake.
  tls.set_verify_mode(ssl::verify_none);
  ssl::stream<asio::ip::tcp::socket> stream(ioc, tls);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  timeval limit{10, 0};
  ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return {};
  asio::write(stream, asio::buffer(request), ec);
  if (ec) return {};
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res, ec);
  if (ec) return {};
  // A response without a Location header gives an empty string here.
  return {static_cast<int>(res.result_int()), std::string(res[http::field::location]), res.body()};
}

// Starts a real host on a temporary folder and sends it one request per connection, covering
// files, redirects, links and the Host header.
TEST(ReleaseHost, ServesWithinTheFolderToRequestsWithAHost) {
  TestFolder work;
  WriteCertificate(work.path());
  const std::string root = work / "releases";
  work.write("releases/ffmpeg/9.0.2/ffmpeg.zip", "zip bytes");
  // The CRLF ending checks that the CR does not reach the Location header.
  work.write("releases/ffmpeg/9.0.2/moved.zip.redirect", "https://mirror.test/a.zip\r\n");
  work.write("elsewhere/passwd", "root:x:0:0");
  // The link has a plain name and its target file exists, so the 404 for it can come only from the
  // check of the real path.
  fs::create_directory_symlink(work / "elsewhere", root + "/ffmpeg/l_etc");
  // Port stays 0, so the system picks a free one and Port() tells which.
  Result<std::unique_ptr<ReleaseHost>> host = ReleaseHost::Start(
      {.Dir = root, .CertFile = work / "cert.pem", .KeyFile = work / "key.pem", .Threads = 1});
  ASSERT_TRUE(host) << host.error().Message();
  const uint16_t port = (*host)->Port();

  // headers goes in unchanged, so a row can leave Host out or repeat it; each header has to bring
  // its own CRLF. "Connection: close" makes the host end the connection after its answer.
  auto get = [](std::string_view target, std::string_view headers) {
    return "GET " + std::string(target) + " HTTP/1.1\r\n" + std::string(headers) +
           "Connection: close\r\n\r\n";
  };
  const std::string ok = "Host: 127.0.0.1\r\n";
  struct RequestCase {
    std::string name;
    std::string request;
    int status;
    std::string_view bodyOrLocation;
  };
  // The file and redirect rows have two elements below "/ffmpeg/", the depth ResolveRelease asks
  // for there. The last three rows name a file that exists, so their 400 is due to the Host header
  // alone.
  const RequestCase kCases[] = {
      {"a file", get("/ffmpeg/9.0.2/ffmpeg.zip", ok), 200, "zip bytes"},
      {"a redirect with CRLF", get("/ffmpeg/9.0.2/moved.zip", ok), 302,
       "https://mirror.test/a.zip"},
      {"the redirect file itself", get("/ffmpeg/9.0.2/moved.zip.redirect", ok), 404, ""},
      {"through a link out of the folder", get("/ffmpeg/l_etc/passwd", ok), 404, ""},
      {"a Host that is no host", get("/ffmpeg/9.0.2/ffmpeg.zip", "Host: 127.0.0.1:8787/../..\r\n"),
       400, ""},
      {"two Hosts", get("/ffmpeg/9.0.2/ffmpeg.zip", ok + ok), 400, ""},
      {"no Host", get("/ffmpeg/9.0.2/ffmpeg.zip", ""), 400, ""},
  };
  for (const RequestCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TlsAnswer a = TlsExchange(port, c.request);
    EXPECT_EQ(a.status, c.status);
    // Rows expecting 400 or 404 are compared by status only; their last column is not used.
    if (c.status == 200) {
      EXPECT_EQ(a.body, c.bodyOrLocation);
    } else if (c.status == 302) {
      EXPECT_EQ(a.location, c.bodyOrLocation);
    }
  }
  (*host)->Stop();
}

}  // namespace
}  // namespace zelmar::service
