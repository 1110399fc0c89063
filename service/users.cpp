/*
 * Keeps user accounts as salted PBKDF2 hashes, and reads and writes them as JSON. Load and Set
 * both admit a record only after checking its name, work factor, salt and hash or password, and
 * Verify relies on that when it decodes a stored record without handling errors. Set and Verify
 * turn a password into a hash through the same derivation, so a match needs the same salt and
 * iteration count. Save writes a temporary file and renames it over the target.
 */
#include "service/users.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/defer.h"
#include "base/hex.h"
#include "base/random.h"

namespace zelmar::service {

namespace {

constexpr std::string_view kAlgorithm = "pbkdf2-sha256";
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;
constexpr size_t kMaxUsernameBytes = 64;
constexpr size_t kMaxPasswordBytes = 1024;
// Bounds on a stored work factor: below it a hash is too cheap to guess
// against, above it one sign-in would stall the server.
constexpr int64_t kMinIterations = 1'000;
constexpr int64_t kMaxIterations = 10'000'000;

struct UsersFile {
  std::vector<UserRecord> Users;
  static constexpr auto JsonFields() { return std::tuple{json::F("users", &UsersFile::Users)}; }
};

// Accepts 1 to 64 bytes, counted as bytes and not characters. Blanks are refused only at the ends,
// so "a b" passes.
bool validUsername(std::string_view name) {
  if (name.empty() || name.size() > kMaxUsernameBytes) return false;
  if (name.front() == ' ' || name.back() == ' ') return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as a control
    // character; the cast makes it 195, which passes.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Stretches a password into 32 bytes. The result depends on all three arguments, so changing a
// record's salt or iteration count invalidates its hash.
std::array<unsigned char, kHashBytes> derive(std::string_view password, std::string_view salt,
                                             int64_t iterations) {
  std::array<unsigned char, kHashBytes> out{};
  // The lengths are bounded by the checks above (password, salt) and the
  // iteration bounds, so they fit OpenSSL's int parameters.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1) {
    std::abort();  // only fails on allocation failure or invalid arguments
  }
  return out;
}

// Returns the first problem found, in the order name, algorithm, iterations, salt, hash. A salt of
// 8 to 64 bytes is accepted, wider than the 16 bytes Set writes, while the hash must be exactly 32
// because Verify compares that many bytes.
Error checkRecord(const UserRecord& u) {
  if (!validUsername(u.Username)) return Error::New("invalid user name");
  if (u.Algorithm != kAlgorithm) return Errorf("unsupported algorithm %q", u.Algorithm);
  if (u.Iterations < kMinIterations || u.Iterations > kMaxIterations) {
    return Error::New("iterations out of range");
  }
  Result<std::string> salt = HexDecode(u.Salt);
  if (!salt || salt->size() < 8 || salt->size() > 64) return Error::New("invalid salt");
  Result<std::string> hash = HexDecode(u.Hash);
  if (!hash || hash->size() != kHashBytes) return Error::New("invalid hash");
  return {};
}

}  // namespace

Result<UserStore> UserStore::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(Errorf("users: %w", Error::FromErrno("open", path, errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad())
    return Fail(Errorf("users: reading %s: %w", path, Error::FromErrno("read", path, EIO)));

  UsersFile file;
  if (Error err = json::Decode(text.str(), file)) {
    return Fail(Errorf("users: reading %s: %w", path, err));
  }
  // Filled record by record and returned only at the end, so one bad record fails the whole load
  // and the caller never gets a partial store.
  UserStore store;
  for (size_t i = 0; i < file.Users.size(); ++i) {
    const UserRecord& u = file.Users[i];
    if (Error err = checkRecord(u)) {
      return Fail(Errorf("users: reading %s: user %d: %w", path, i, err));
    }
    // Compares against the records already accepted, so the error comes at the second occurrence.
    // Set and Verify look only for the first match and need names to be unique.
    bool duplicate = std::any_of(store.users_.begin(), store.users_.end(),
                                 [&](const UserRecord& o) { return o.Username == u.Username; });
    if (duplicate)
      return Fail(Errorf("users: reading %s: user %q appears twice", path, u.Username));
    store.users_.push_back(u);
  }
  return store;
}

Error UserStore::Save(const std::string& path) const {
  UsersFile file{users_};
  std::string text = json::Encode(file);
  text += '\n';

  size_t slash = path.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The temporary file goes in the target's own folder, since rename cannot cross file systems.
  // For "data/users.json" the pattern is "data/.tmp-users-XXXXXX"; for a bare "users.json" it is
  // relative to the current folder.
  std::string pattern = (slash == std::string::npos ? std::string() : dir) + ".tmp-users-XXXXXX";
  // mkstemp replaces the X's in place, so from here on pattern holds the real file name.
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) return Errorf("users: %w", Error::FromErrno("create", pattern, errno));
  bool renamed = false;
  // Runs on every return below. An early failure closes the descriptor and removes the temporary
  // file; after the rename that name is gone and nothing is unlinked.
  Defer cleanup([&] {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(pattern.c_str());
  });
  if (::fchmod(fd, 0600) != 0)
    return Errorf("users: %w", Error::FromErrno("chmod", pattern, errno));
  std::string_view rest = text;
  while (!rest.empty()) {
    // A write may take fewer bytes than offered, so the loop carries on with what is left; an
    // interrupted call is simply repeated.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("users: %w", Error::FromErrno("write", pattern, errno));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Flushed before the rename, so that the new contents reach the disk before they replace the old
  // file.
  if (::fsync(fd) != 0) return Errorf("users: %w", Error::FromErrno("sync", pattern, errno));
  int closing = fd;
  // Cleared before closing, so the cleanup does not close the same descriptor again if close
  // reports an error.
  fd = -1;
  if (::close(closing) != 0) return Errorf("users: %w", Error::FromErrno("close", pattern, errno));
  if (::rename(pattern.c_str(), path.c_str()) != 0) {
    return Errorf("users: %w", Error::FromErrno("rename", path, errno));
  }
  renamed = true;
  return {};
}

Error UserStore::Set(std::string_view username, std::string_view password, int64_t iterations) {
  if (!validUsername(username)) return Error::New("users: invalid user name");
  if (password.empty() || password.size() > kMaxPasswordBytes) {
    return Error::New("users: invalid password");
  }
  if (iterations < kMinIterations || iterations > kMaxIterations) {
    return Error::New("users: iterations out of range");
  }
  std::array<uint8_t, kSaltBytes> salt{};
  if (Error err = RandomBytes(salt)) return Errorf("users: %w", err);
  std::string_view saltBytes(reinterpret_cast<const char*>(salt.data()), salt.size());
  std::array<unsigned char, kHashBytes> hash = derive(password, saltBytes, iterations);

  // The record is complete before users_ is touched, so a refused argument or a failed salt leaves
  // the store as it was.
  UserRecord record{
      .Username = std::string(username),
      .Algorithm = std::string(kAlgorithm),
      .Iterations = iterations,
      .Salt = HexEncode(saltBytes),
      .Hash = HexEncode(std::string_view(reinterpret_cast<const char*>(hash.data()), hash.size())),
  };
  OPENSSL_cleanse(hash.data(), hash.size());
  auto it = std::find_if(users_.begin(), users_.end(),
                         [&](const UserRecord& u) { return u.Username == username; });
  if (it != users_.end()) {
    *it = std::move(record);
  } else {
    users_.push_back(std::move(record));
  }
  return {};
}

bool UserStore::Verify(std::string_view username, std::string_view password) const {
  auto it = std::find_if(users_.begin(), users_.end(),
                         [&](const UserRecord& u) { return u.Username == username; });
  // Set never stores an empty or over-long password, so such input cannot match and takes the
  // refusal path.
  bool usable = !password.empty() && password.size() <= kMaxPasswordBytes;
  if (it == users_.end() || !usable) {
    // Spend the same work as a real check before refusing.
    int64_t iterations = users_.empty() ? kDefaultHashIterations : users_.front().Iterations;
    // The result is discarded; only the time spent counts. A 1500-byte password is cut to 1024
    // here, which keeps the work and the length passed to OpenSSL bounded.
    std::array<unsigned char, kHashBytes> wasted =
        derive(password.substr(0, kMaxPasswordBytes), "zelmar-no-such-user", iterations);
    OPENSSL_cleanse(wasted.data(), wasted.size());
    return false;
  }
  // Records were checked when they were loaded or set.
  std::string salt = HexDecode(it->Salt).value();
  std::string want = HexDecode(it->Hash).value();
  std::array<unsigned char, kHashBytes> got = derive(password, salt, it->Iterations);
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of the hash matched.
  bool same = CRYPTO_memcmp(got.data(), want.data(), kHashBytes) == 0;
  OPENSSL_cleanse(got.data(), got.size());
  return same;
}

}  // namespace zelmar::service
