/*
 * Runs one contract test against both keychain backends, then tests what is particular to each.
 * The contract goes through the shared Keychain interface, with a parameter that names the
 * backend, makes it and says whether it needs a running Secret Service. The separate tests cover
 * injected failures and call counts in the simulated keychain, the text forms of an error, and the
 * libsecret backend when no session bus can be reached.
 */
#include "platform/keychain/keychain.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace kc = palvren::platform::keychain;

namespace {

using Factory = std::shared_ptr<kc::Keychain> (*)();

std::shared_ptr<kc::Keychain> simulated() { return std::make_shared<kc::SimulatedKeychain>(); }
std::shared_ptr<kc::Keychain> libsecret() { return std::make_shared<kc::LibsecretKeychain>(); }

struct Backend {
  const char* name;
  Factory make;
  bool needs_secret_service;
};

class KeychainContract : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // Skipping here leaves keychain_ null. GoogleTest still calls TearDown after a skipped SetUp,
    // hence the null check there.
    if (GetParam().needs_secret_service && !kc::LibsecretKeychain::service_available()) {
      GTEST_SKIP() << "no Secret Service reachable (run under scripts/with-secret-service.sh)";
    }
    keychain_ = GetParam().make();
    // A service name of its own per process, so runs never see each other.
    service_ = "com.palvren.desktop.test-" + std::to_string(::getpid());
    (void)keychain_->delete_password(service_, "refresh_token");
    (void)keychain_->delete_password(service_, "other");
  }
  void TearDown() override {
    if (!keychain_) return;
    (void)keychain_->delete_password(service_, "refresh_token");
    (void)keychain_->delete_password(service_, "other");
  }

  std::shared_ptr<kc::Keychain> keychain_;
  std::string service_;
};

TEST_P(KeychainContract, StoresReplacesAndDeletesOneItemPerServiceAndAccount) {
  auto missing = keychain_->get_password(service_, "refresh_token");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_not_found());

  ASSERT_TRUE(keychain_->set_password(service_, "refresh_token", "first"));
  ASSERT_TRUE(keychain_->set_password(service_, "other", "unrelated"));
  // The same service and account again, so this replaces "first" and must leave "other" alone. The
  // last two bytes are one UTF-8 character, which has to come back unchanged.
  ASSERT_TRUE(keychain_->set_password(service_, "refresh_token", "second token \xC3\xA9"));
  EXPECT_EQ(keychain_->get_password(service_, "refresh_token").value(), "second token \xC3\xA9");
  EXPECT_EQ(keychain_->get_password(service_, "other").value(), "unrelated");

  ASSERT_TRUE(keychain_->delete_password(service_, "refresh_token"));
  auto after = keychain_->get_password(service_, "refresh_token");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is_not_found());
  EXPECT_EQ(keychain_->get_password(service_, "other").value(), "unrelated");

  // Deleting an absent item is an error of the not-found kind, not a silent success. SetUp and
  // TearDown discard their results for that reason.
  auto again = keychain_->delete_password(service_, "refresh_token");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_not_found());
}

INSTANTIATE_TEST_SUITE_P(Backends, KeychainContract,
                         ::testing::Values(Backend{"Simulated", &simulated, false},
                                           Backend{"Libsecret", &libsecret, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimulatedKeychain, InjectedFailuresApplyPerOperationUntilCleared) {
  kc::SimulatedKeychain keychain;
  keychain.put_item("svc", "refresh_token", "kept");
  keychain.set_failure(kc::SimulatedKeychain::Op::Delete, kc::KeychainError{kc::KeychainError::Kind::Locked, "locked"});

  auto failed = keychain.delete_password("svc", "refresh_token");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, kc::KeychainError::Kind::Locked);
  // item() looks at the stored value without going through get_password, so the check does not
  // depend on another operation.
  EXPECT_EQ(keychain.item("svc", "refresh_token"), "kept");
  EXPECT_EQ(keychain.get_password("svc", "refresh_token").value(), "kept");

  keychain.set_failure(kc::SimulatedKeychain::Op::Delete, std::nullopt);
  EXPECT_TRUE(keychain.delete_password("svc", "refresh_token"));
  EXPECT_EQ(keychain.item_count(), 0u);
  // The call that failed by injection is counted too: one failed and one successful delete make 2.
  EXPECT_EQ(keychain.calls(kc::SimulatedKeychain::Op::Delete), 2u);
}

TEST(KeychainError, DebugFormNamesTheKindAndEscapesTheMessage) {
  kc::KeychainError e{kc::KeychainError::Kind::Unavailable, "no \"bus\""};
  EXPECT_EQ(e.debug(), R"(Unavailable("no \"bus\""))");
  EXPECT_EQ(e.display(), "no \"bus\"");
}

TEST(LibsecretKeychain, WithoutASessionBusEveryCallIsUnavailable) {
  const char* saved_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* saved_runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied into strings, because the pointers from getenv may no longer be valid once the
  // environment is changed.
  std::optional<std::string> bus = saved_bus ? std::optional<std::string>(saved_bus) : std::nullopt;
  std::optional<std::string> runtime = saved_runtime ? std::optional<std::string>(saved_runtime) : std::nullopt;
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("XDG_RUNTIME_DIR", "/nonexistent-palvren-runtime", 1);

  kc::LibsecretKeychain keychain;
  auto got = keychain.get_password("svc", "refresh_token");
  auto set = keychain.set_password("svc", "refresh_token", "x");
  auto del = keychain.delete_password("svc", "refresh_token");
  EXPECT_FALSE(kc::LibsecretKeychain::service_available());

  // The environment is restored before the first ASSERT, which would leave the function on failure
  // and pass the changed variables on to later tests. The bus variable was unset above, so it
  // needs no else branch; the runtime folder was overwritten and does.
  if (bus) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus->c_str(), 1);
  if (runtime) ::setenv("XDG_RUNTIME_DIR", runtime->c_str(), 1); else ::unsetenv("XDG_RUNTIME_DIR");

  ASSERT_FALSE(got);
  ASSERT_FALSE(set);
  ASSERT_FALSE(del);
  EXPECT_EQ(got.error().kind, kc::KeychainError::Kind::Unavailable);
  EXPECT_EQ(set.error().kind, kc::KeychainError::Kind::Unavailable);
  EXPECT_EQ(del.error().kind, kc::KeychainError::Kind::Unavailable);
}

}  // namespace
