// The accounts that may sign in to the service, kept in a JSON file of
// salted password hashes (PBKDF2-HMAC-SHA256, a random 16-byte salt per
// user):
//
//   {"users":[{"username":"dev","algorithm":"pbkdf2-sha256","iterations":600000,
//              "salt":"<32 hex digits>","hash":"<64 hex digits>"}]}
//
// Passwords are never stored and never leave Set and Verify.
//
// Thread safety: a UserStore is a plain value. Verify may be called from
// any number of threads at once; Set and Save need the caller to exclude
// every other use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace zelmar::service {

// The work factor for new hashes; each user keeps the count it was hashed with.
inline constexpr int64_t kDefaultHashIterations = 600'000;

struct UserRecord {
  std::string Username;
  std::string Algorithm;  // always "pbkdf2-sha256"
  int64_t Iterations = 0;
  std::string Salt;  // hexadecimal
  std::string Hash;  // hexadecimal, 32 bytes

  static constexpr auto JsonFields() {
    return std::tuple{json::F("username", &UserRecord::Username),
                      json::F("algorithm", &UserRecord::Algorithm),
                      json::F("iterations", &UserRecord::Iterations),
                      json::F("salt", &UserRecord::Salt), json::F("hash", &UserRecord::Hash)};
  }
};

class UserStore {
 public:
  // Reads the users file. A missing file fails with an error that matches
  // ErrNotExist(); a file with a malformed record fails naming the record.
  static Result<UserStore> Load(const std::string& path);

  // Writes the file atomically (temporary file, flush, rename) with mode 0600.
  Error Save(const std::string& path) const;

  // Adds the user, or gives an existing one a new password, with a fresh salt.
  // Errors: "users: invalid user name" (empty, surrounding blanks, control
  // characters, over 64 bytes), "users: invalid password" (empty or over
  // 1024 bytes).
  Error Set(std::string_view username, std::string_view password,
            int64_t iterations = kDefaultHashIterations);

  // Whether `password` is the user's. An unknown user costs as much as a
  // known one, so timing does not tell which names exist.
  bool Verify(std::string_view username, std::string_view password) const;

  bool Empty() const { return users_.empty(); }
  const std::vector<UserRecord>& Users() const { return users_; }

 private:
  std::vector<UserRecord> users_;
};

}  // namespace zelmar::service
