// The update package and its signature as the updater checks them, and the
// signed install from a loopback manifest: a program without the
// application, so that it builds quickly, also in the sanitizer tree.

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_updater/minisign.hpp"
#include "app_updater/package.hpp"
#include "app_updater/signed_updates.hpp"
#include "app_updater/updater.hpp"
#include "palvren/deployment_settings.hpp"

namespace palvren {
namespace {

using namespace update_tests;
using telemetry_testing::ScopedLogCapture;

TEST(Minisign, BothSignatureFormsVerifyAndAnyChangeFails) {
  palvren::testing::TempHome home;
  Signer signer(home.path() / "keys");
  Signer other(home.path() / "other");
  auto key = parse_public_key_base64(signer.public_key_base64());
  ASSERT_TRUE(key) << key.error();
  for (bool legacy : {false, true}) {
    const std::string message = "package bytes";
    auto signature = base64_decode(signer.sign(message, legacy));
    ASSERT_TRUE(signature);
    // The tool's two forms: "Ed" over the file, "ED" over its BLAKE2b-512 hash.
    const auto line = signature->substr(signature->find('\n') + 1, signature->find('\n', signature->find('\n') + 1) - signature->find('\n') - 1);
    EXPECT_EQ(base64_decode(line)->substr(0, 2), legacy ? "Ed" : "ED");
    EXPECT_TRUE(verify_minisign(*key, message, *signature)) << legacy;
    EXPECT_FALSE(verify_minisign(*key, "package bytez", *signature)) << legacy;
    // A changed trusted comment breaks the global signature.
    std::string forged = *signature;
    forged.replace(forged.find("palvren test"), 12, "palvren tesT");
    EXPECT_FALSE(verify_minisign(*key, message, forged)) << legacy;
    auto foreign = base64_decode(other.sign(message, legacy));
    EXPECT_EQ(verify_minisign(*key, message, *foreign).error(), "the signature was made with another key");
    // The same checks on a file, read from disk.
    const fs::path file = home.path() / "package.bin";
    write_file(file, message);
    EXPECT_TRUE(verify_minisign_file(*key, file, *signature)) << legacy;
    write_file(file, "package bytez");
    EXPECT_FALSE(verify_minisign_file(*key, file, *signature)) << legacy;
    EXPECT_FALSE(verify_minisign_file(*key, home.path() / "missing", *signature)) << legacy;
  }
}

TEST(UpdatePackage, UnpacksOnlyPlainFilesAndFoldersInside) {
  palvren::testing::TempHome home;
  struct Row {
    const char* name;
    std::vector<Entry> entries;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"plain", {{"bin/", "", S_IFDIR | 0755}, {"bin/palvren", "exe", S_IFREG | 0755}, {".palvren-install", ""}}, true},
      {"parent", {{"../escape", "x"}}, false},
      {"inner parent", {{"a/../../escape", "x"}}, false},
      {"absolute", {{"/tmp/escape", "x"}}, false},
      {"link", {{"link", "/etc/passwd", S_IFLNK | 0777}}, false},
      {"fifo", {{"pipe", "", S_IFIFO | 0644}}, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    const fs::path target = home.path() / ("t" + std::to_string(n++));
    auto result = unpack_package(make_zip(row.entries), target);
    EXPECT_EQ(result.has_value(), row.accepted) << row.name << (result ? "" : ": " + result.error());
    EXPECT_FALSE(fs::exists(home.path() / "escape")) << row.name;
  }
  const fs::path plain = home.path() / "t0";
  EXPECT_EQ(read_file(plain / "bin/palvren"), "exe");
  EXPECT_EQ(fs::status(plain / "bin/palvren").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_FALSE(unpack_package("not a zip", home.path() / "bad"));
}

TEST_F(SignedUpdates, AValidSignedPackageIsSwappedInAndRestarts) {
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  install_preset();
  ScopedLogCapture logs;
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.45.0");
  EXPECT_EQ(read_file(previous_dir_for(root_) / "VERSION"), "1.44.0");
  EXPECT_FALSE(fs::exists(staging_dir_for(root_)));
  EXPECT_FALSE(fs::exists(download_dir_for(root_)));  // the package went to disk, and is gone after the swap
  EXPECT_EQ(restarts_.load(), 1);
  EXPECT_TRUE(flag_is_set(*store_, kForcedUpdateRestorePending));
  EXPECT_TRUE(flag_is_set(*store_, kSuppressForegroundOnRelaunch));
  EXPECT_EQ(logs->count("Update installed successfully"), 1u);
  // The next start removes the old copy; the web interface takes the flag once.
  remove_previous_install(root_);
  EXPECT_FALSE(fs::exists(previous_dir_for(root_)));
  EXPECT_TRUE(cmd_take_forced_update_restore(*store_));
  EXPECT_FALSE(cmd_take_forced_update_restore(*store_));
}

TEST_F(SignedUpdates, NothingIsInstalledWithoutAGoodSignatureOrAHigherVersion) {
  struct Row {
    const char* name;
    std::function<void(SignedUpdates&)> serve;
    bool error;  // false: no update offered, success without an install
    const char* says = "";
  };
  const std::vector<Row> rows = {
      {"tampered", [](SignedUpdates& t) {
         std::string bytes = t.package("1.45.0");
         const std::string signature = t.signer_.sign(bytes);
         bytes[bytes.size() / 2] ^= 0x01;
         t.serve("1.45.0", bytes, signature);
       }, true, "signature verification failed"},
      {"wrong key", [](SignedUpdates& t) {
         Signer other(t.home_.path() / "other");
         const std::string bytes = t.package("1.45.0");
         t.serve("1.45.0", bytes, other.sign(bytes));
       }, true, "the signature was made with another key"},
      {"unsigned", [](SignedUpdates& t) { t.serve("1.45.0", t.package("1.45.0"), ""); }, true, "not signed"},
      {"truncated", [](SignedUpdates& t) {
         const std::string bytes = t.package("1.45.0");
         t.serve("1.45.0", bytes, t.signer_.sign(bytes), false, bytes.size() / 2);
       }, true},
      {"larger than the limit", [](SignedUpdates& t) {
         // Signed and complete, but more than the updater takes.
         std::string bytes = t.package("1.45.0");
         t.app_.state<UpdaterPreset>()->settings.max_package_bytes = bytes.size() - 1;
         t.serve("1.45.0", bytes, t.signer_.sign(bytes));
       }, true, "the package is larger than"},
      {"older", [](SignedUpdates& t) {
         t.app_.state<UpdaterPreset>()->settings.max_package_bytes = 1024 * 1024;
         const std::string bytes = t.package("1.43.0");
         t.serve("1.43.0", bytes, t.signer_.sign(bytes));
       }, false},
  };
  install_preset();
  for (const Row& row : rows) {
    row.serve(*this);
    auto result = install();
    EXPECT_EQ(!result, row.error) << row.name;
    if (!result) { EXPECT_EQ(result.error().kind, UpdaterError::Kind::Download) << row.name; }
    if (!result) { EXPECT_NE(result.error().message.find(row.says), std::string::npos) << row.name << ": " << result.error().message; }
    EXPECT_EQ(read_file(root_ / "VERSION"), "1.44.0") << row.name;
    EXPECT_EQ(restarts_.load(), 0) << row.name;
    EXPECT_FALSE(fs::exists(download_dir_for(root_))) << row.name;
    EXPECT_FALSE(fs::exists(staging_dir_for(root_))) << row.name;
    // The flags are written only right before the swap: none here.
    EXPECT_FALSE(store_->get(kForcedUpdateRestorePending)) << row.name;
    EXPECT_FALSE(store_->get(kSuppressForegroundOnRelaunch)) << row.name;
  }
  // An older build is offered only when the manifest asks for a rollback.
  const std::string bytes = package("1.43.0");
  serve("1.43.0", bytes, signer_.sign(bytes, true), true);
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.43.0");
}

// The signature covers the package, not the manifest: a validly signed older
// build announced as a newer version is found out by the version the
// unpacked executable carries, before anything is swapped.
TEST_F(SignedUpdates, TheUnpackedBuildMustBeTheAnnouncedNewerVersion) {
  struct Row {
    const char* name;
    std::string announced;
    std::optional<std::string> built;
    bool rollback;
    std::string says;
  };
  const std::vector<Row> rows = {
      {"older build announced as newer", "9.0.0", "1.43.0", false, "the package holds build 1.43.0, not the announced 9.0.0"},
      {"older build as a rollback to another", "1.42.0", "1.43.0", true, "the package holds build 1.43.0, not the announced 1.42.0"},
      {"no version in the executable", "1.45.0", std::nullopt, false, "the package's executable carries no build version"},
  };
  install_preset();
  for (const Row& row : rows) {
    const std::string bytes = package(row.announced, row.built);
    serve(row.announced, bytes, signer_.sign(bytes), row.rollback);
    auto result = install();
    ASSERT_FALSE(result) << row.name;
    EXPECT_EQ(result.error().kind, UpdaterError::Kind::Install) << row.name;
    EXPECT_EQ(result.error().message, row.says) << row.name;
    EXPECT_EQ(read_file(root_ / "VERSION"), "1.44.0") << row.name;
    EXPECT_EQ(read_file(root_ / "palvren_desktop"), "old build") << row.name;
    EXPECT_FALSE(fs::exists(previous_dir_for(root_))) << row.name;
    EXPECT_FALSE(fs::exists(staging_dir_for(root_))) << row.name;
    EXPECT_FALSE(fs::exists(download_dir_for(root_))) << row.name;
    EXPECT_EQ(restarts_.load(), 0) << row.name;
  }
  // A build that carries what its manifest announces goes in.
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  ASSERT_TRUE(install());
  EXPECT_EQ(read_file(root_ / "VERSION"), "1.45.0");
}

TEST(BuildVersion, TheExecutableCarriesItsOwnVersionAndAnyFileIsReadForOne) {
  EXPECT_EQ(own_build_version(), deployment::kAppVersion);
  palvren::testing::TempHome home;
  struct Case {
    std::string content;
    std::optional<std::string> version;
  };
  const std::string prefix(kBuildVersionPrefix);
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {prefix, std::nullopt},
      {prefix + "1.2.3", std::nullopt},  // no NUL: not a stamp
      {prefix + std::string(1, '\0') + "x" + build_version_stamp("2.0.1"), "2.0.1"},
      {prefix + "not a version" + std::string(1, '\0') + build_version_stamp("2.0.1"), "2.0.1"},
      // Across the reader's chunks.
      {std::string((1 << 20) - 10, 'x') + build_version_stamp("3.1.4"), "3.1.4"},
      {std::string((1 << 20) - 40, 'x') + build_version_stamp("3.1.5"), "3.1.5"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const fs::path file = home.path() / ("exe" + std::to_string(i));
    write_file(file, cases[i].content);
    EXPECT_EQ(read_build_version(file), cases[i].version) << i;
  }
  EXPECT_EQ(read_build_version(home.path() / "missing"), std::nullopt);
}

TEST_F(SignedUpdates, FailuresBeforeTheDownloadAreErrorsNotSuccess) {
  // No updater preset: the command reports it instead of replying null.
  auto unavailable = install();
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind, UpdaterError::Kind::Unavailable);
  install_preset();
  server_.on("GET", "/latest.json", Response::status_only(500));
  auto failed = install();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, UpdaterError::Kind::Check);
  auto reply = app_.runtime().block_on(cmd_install_update(app_, "command"));
  EXPECT_FALSE(reply);
  // No update: null and no flag written.
  server_.on("GET", "/latest.json", Response::status_only(204));
  auto none = app_.runtime().block_on(cmd_install_update(app_, "command"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  EXPECT_FALSE(store_->get(kForcedUpdateRestorePending));
  // A build tree is not an installed application.
  fs::remove(root_ / kInstallMarker);
  const std::string bytes = package("1.45.0");
  serve("1.45.0", bytes, signer_.sign(bytes));
  auto not_installed = install();
  ASSERT_FALSE(not_installed);
  EXPECT_EQ(not_installed.error().kind, UpdaterError::Kind::Install);
  EXPECT_EQ(not_installed.error().message, "not an installed application");
  EXPECT_FALSE(flag_is_set(*store_, kForcedUpdateRestorePending));  // cleared after the failed swap
}

}  // namespace
}  // namespace palvren
