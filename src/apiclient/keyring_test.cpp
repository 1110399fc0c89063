/*
 * Checks the keychain-backed login store against a secret service, and the removal of the old
 * plaintext file. The keychain tests run their body only where InKeyringChild() holds and
 * otherwise hand over to RunCurrentTestInChild, which is told whether the service is to be running
 * or absent. Two of them go through a whole client, so that sign-in, restart and sign-out reach
 * the store by way of Sessions. The file test works in a scratch configuration folder named by the
 * environment it passes in.
 */
#include "apiclient/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "apiclient/testing/test_support.h"
#include "platform/keychain.h"
#include "testsupport/secret_service.h"

namespace zelmar::apiclient::test {
namespace {

using zelmar::testsupport::InKeyringChild;
using zelmar::testsupport::RunCurrentTestInChild;
using zelmar::testsupport::SecretService;

TEST(Keyring, KeepsTheLoginInTheSecretService) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kRunning);
  FakeService service;
  auto keyring = std::make_shared<Keyring>(service.Origin());
  // With no item stored, Load gives an empty Login as a success; refresh relies on that to tell
  // "nothing stored" from a failed read.
  Result<wire::Login> nothing = keyring->Load(Context::Background());
  ASSERT_TRUE(nothing) << nothing.error().Message();
  EXPECT_EQ(*nothing, wire::Login{});

  auto client = NewClient(service, keyring);
  ASSERT_TRUE(client);
  // The blanks around the name are deliberate: the item checked below must hold the trimmed "ada",
  // with the password as typed.
  Result<wire::SessionInfo> info =
      client->sessions().Login(Context::Background(), " ada ", kPassword);
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->Warning, "");

  // The item as the keychain holds it.
  Result<std::optional<std::string>> item = platform::KeychainLoad(
      Context::Background(), {.Service = "Zelmar:" + service.Origin(), .Account = "current"});
  // Two layers are checked: the read succeeded, and it found an item. Only then may **item be
  // read.
  ASSERT_TRUE(item && *item);
  EXPECT_EQ(**item, R"({"username":"ada","password":")" + std::string(kPassword) + "\"}");

  // A restart signs in silently with it.
  auto restarted = NewClient(service, std::make_shared<Keyring>(service.Origin()));
  ASSERT_TRUE(restarted);
  // The new client has no login in memory, so its renewal has to read the item through a fresh
  // Keyring.
  auto [restoredInfo, err] = restarted->sessions().RestoreSession(Context::Background());
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(restoredInfo.Username, "ada");

  // Logout reports a failed clear or a failed request, so no error here means that both went
  // through.
  EXPECT_FALSE(restarted->sessions().Logout(Context::Background()));
  Result<wire::Login> cleared = keyring->Load(Context::Background());
  ASSERT_TRUE(cleared) << cleared.error().Message();
  EXPECT_EQ(*cleared, wire::Login{});
  EXPECT_FALSE(keyring->Clear(Context::Background()));
}

TEST(Keyring, UnreadableItemIsAnError) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kRunning);
  Keyring keyring("https://api.example.com");
  // Stored under the same service and account that Load builds from the origin, but as a JSON
  // array where the record is an object.
  ASSERT_FALSE(platform::KeychainSave(Context::Background(),
                                      {"Zelmar:https://api.example.com", "current"}, "x", "[1,2]"));
  Result<wire::Login> login = keyring.Load(Context::Background());
  ASSERT_FALSE(login);
  EXPECT_TRUE(login.error().Message().starts_with("apiclient: stored login unreadable: "))
      << login.error().Message();
}

TEST(Keyring, WithoutASecretServiceSignInWarnsAndRestartNeedsSignIn) {
  if (!InKeyringChild()) return RunCurrentTestInChild(SecretService::kAbsent);
  FakeService service;
  auto client = NewClient(service, std::make_shared<Keyring>(service.Origin()));
  ASSERT_TRUE(client);
  Result<wire::SessionInfo> info =
      client->sessions().Login(Context::Background(), kUser, kPassword);
  ASSERT_TRUE(info) << info.error().Message();
  // This is the text for a save that failed, not for one still pending: the store did answer
  // within kStoreWait.
  EXPECT_EQ(info->Warning, "Could not save login securely; restart will require sign-in");

  auto restarted = NewClient(service, std::make_shared<Keyring>(service.Origin()));
  ASSERT_TRUE(restarted);
  auto [restoredInfo, err] = restarted->sessions().RestoreSession(Context::Background());
  // Load turns the missing keychain into an empty Login, so the renewal ends with "Login required"
  // and sends no request; the count below stays at the first client's one sign-in.
  EXPECT_EQ(err.Message(), "Login required");
  EXPECT_EQ(restoredInfo.Username, "");
  EXPECT_EQ(service.Count("/v1/auth/login"), 1u);
  EXPECT_FALSE(client->sessions().Logout(Context::Background()));
}

TEST(RemoveLegacyCredentials, DeletesThePlaintextFile) {
  std::filesystem::path config =
      std::filesystem::path(::testing::TempDir()) / ("zelmar-legacy-" + std::to_string(::getpid()));
  std::filesystem::remove_all(config);
  std::filesystem::create_directories(config / "zelmar");
  platform::FolderOptions options{
      .Env = std::vector<std::string>{"XDG_CONFIG_HOME=" + config.string()}};
  const std::filesystem::path file = config / "zelmar" / "credentials.json";
  std::ofstream(file) << R"({"username":"ada","password":"old-SECRET-4"})";
  std::ofstream(config / "zelmar" / "other.json") << "{}";

  // The neighbour other.json has to survive, which shows that one file is removed and not the
  // folder.
  EXPECT_FALSE(RemoveLegacyCredentials(options));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(std::filesystem::exists(config / "zelmar" / "other.json"));
  EXPECT_FALSE(RemoveLegacyCredentials(options));  // nothing left is success

  // A folder in its place cannot be removed as a file.
  std::filesystem::create_directories(file / "inside");
  // unlink refuses a directory with an error other than ENOENT, so this is reported, with the path
  // in the message.
  Error err = RemoveLegacyCredentials(options);
  EXPECT_TRUE(err);
  EXPECT_NE(err.Message().find("credentials.json"), std::string::npos) << err.Message();
  std::filesystem::remove_all(config);

  platform::FolderOptions unusable{.Env = std::vector<std::string>{}};
  EXPECT_TRUE(RemoveLegacyCredentials(unusable));
}

}  // namespace
}  // namespace zelmar::apiclient::test
