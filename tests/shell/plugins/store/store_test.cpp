/*
 * Exercises StoreCollection and Store directly on a temporary folder, without an application.
 * Opening a name reads its file into one shared in-memory store; changes stay in memory until save
 * writes the whole content. The tests compare memory, the bytes on disk and the error reports
 * after good and bad files. Two failures are kept apart: broken or oversized content is moved
 * aside and reported, whereas a file that cannot be read is an error and stays where it is. The
 * last tests open, change and save from several threads.
 */
#include "shell/plugins/store/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <fstream>
#include <thread>

#include "support/temp_home.hpp"

namespace palvren::shell::plugins::store {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparisons with non-empty content
// still fail for a missing one.
std::string read_all(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Makes the folder first, because the collection does not create it when it is set up or opens a
// store.
void write_all(const fs::path& file, std::string_view content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}
// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

struct Report {
  std::string message;
  nlohmann::json context;
};

class StoreTest : public ::testing::Test {
 protected:
  // The order of these members matters: dir_ is built from root_ and stores_ from dir_. The data
  // folder itself is not created, so a test can see the first save make it.
  fs::path root_ = palvren::testing::make_unique_temp_dir("palvren-store");
  fs::path dir_ = root_ / "data";
  StoreCollection stores_{dir_};
  std::vector<Report> reports_;

  void SetUp() override {
    // The callback appends without a lock, so tests that provoke reports do it from one thread.
    stores_.set_error_reporter([this](std::string message, nlohmann::json context) {
      reports_.push_back({std::move(message), std::move(context)});
    });
  }
  void TearDown() override { fs::remove_all(root_); }

  // Records a failure and returns null when the open fails, so tests that expect an error call
  // stores_.open instead.
  std::shared_ptr<Store> open(std::string_view name, StoreOptions options = {}) {
    auto store = stores_.open(name, std::move(options));
    EXPECT_TRUE(store.has_value()) << store.error();
    return store ? *store : nullptr;
  }
};

TEST_F(StoreTest, MissingFileOpensEmptyAndSaveCreatesFolderAtomically) {
  auto store = open("app_state.json");
  EXPECT_EQ(store->length(), 0u);
  EXPECT_FALSE(fs::exists(dir_));

  store->set("zeta", 1);
  store->set("alpha", Value{{"b", 2}, {"a", 1}});
  store->set("list", Value::array({1, "two", nullptr}));
  store->set("zeta", 3);  // keeps its place
  ASSERT_TRUE(store->save());

  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"app_state.json"});  // no temporary left behind
  const std::string text = read_all(dir_ / "app_state.json");
  // Pins the format byte for byte: two spaces per level, keys as inserted (b before a) and a final
  // newline.
  EXPECT_EQ(text, "{\n  \"zeta\": 3,\n  \"alpha\": {\n    \"b\": 2,\n    \"a\": 1\n  },\n  \"list\": [\n    1,\n"
                  "    \"two\",\n    null\n  ]\n}\n");
  struct stat info{};
  ASSERT_EQ(::stat((dir_ / "app_state.json").c_str(), &info), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A fresh collection reads back the same entries in the same order.
  StoreCollection again(dir_);
  auto reopened = again.open("app_state.json");
  ASSERT_TRUE(reopened);
  EXPECT_EQ((*reopened)->snapshot(), store->snapshot());
  EXPECT_EQ((*reopened)->keys(), (std::vector<std::string>{"zeta", "alpha", "list"}));
  ASSERT_TRUE((*reopened)->save());
  EXPECT_EQ(read_all(dir_ / "app_state.json"), text);
}

TEST_F(StoreTest, EntryOperations) {
  auto store = open("s.json", {.defaults = Value{{"theme", "dark"}, {"n", 1}}});
  EXPECT_EQ(store->get("theme"), Value("dark"));
  store->set("n", 2);
  store->set("extra", Value::object());
  EXPECT_TRUE(store->has("extra"));
  EXPECT_FALSE(store->has("nope"));
  // An absent key gives no value at all, unlike the stored null at the end, which is a value.
  EXPECT_FALSE(store->get("nope"));
  EXPECT_EQ(store->keys(), (std::vector<std::string>{"theme", "n", "extra"}));
  EXPECT_EQ(store->values(), (std::vector<Value>{"dark", 2, Value::object()}));
  auto entries = store->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1], (std::pair<std::string, Value>{"n", 2}));
  EXPECT_TRUE(store->remove("extra"));
  EXPECT_FALSE(store->remove("extra"));
  EXPECT_EQ(store->length(), 2u);
  store->reset();
  // n is back from 2 to 1. A clear, in contrast, does not bring the defaults back.
  EXPECT_EQ(store->snapshot(), (Value{{"theme", "dark"}, {"n", 1}}));
  store->clear();
  EXPECT_EQ(store->length(), 0u);
  nlohmann::json plain = {{"z", 1}, {"a", 2}};  // product code often holds nlohmann::json
  store->set("plain", plain);
  nlohmann::json back = *store->get("plain");
  EXPECT_EQ(back, plain);
  store->set("null", nullptr);
  EXPECT_TRUE(store->has("null"));
  EXPECT_EQ(store->get("null"), Value(nullptr));
}

TEST_F(StoreTest, FileEntriesOverrideDefaults) {
  write_all(dir_ / "s.json", R"({"n": 5, "own": true})");
  auto store = open("s.json", {.defaults = Value{{"theme", "dark"}, {"n", 1}}});
  // n is in both and the file's 5 wins over the default 1; theme comes from the defaults alone.
  EXPECT_EQ(store->snapshot(), (Value{{"theme", "dark"}, {"n", 5}, {"own", true}}));
}

TEST_F(StoreTest, OneSharedInstancePerName) {
  auto a = open("a.json");
  auto b = open("b.json");
  auto a_again = open("a.json", {.defaults = Value{{"ignored", 1}}});
  EXPECT_EQ(a, a_again);
  EXPECT_NE(a, b);
  EXPECT_FALSE(a->has("ignored"));
  a->set("k", 1);
  EXPECT_EQ(a_again->get("k"), Value(1));
  EXPECT_EQ(stores_.find("a.json"), a);
  EXPECT_EQ(stores_.find("c.json"), nullptr);
}

TEST_F(StoreTest, CorruptFilesAreQuarantinedReportedAndOpenEmpty) {
  // Valid JSON counts as broken too when the top level is no object, and so does an empty file.
  const std::pair<const char*, const char*> files[] = {
      {"truncated.json", "{\"a\": 1, \"b\""},
      {"array.json", "[1, 2, 3]"},
      {"string.json", "\"just text\""},
      {"empty.json", ""},
      {"garbage.json", "\x01\x02\xff not json"},
  };
  for (auto [name, content] : files) {
    SCOPED_TRACE(name);
    write_all(dir_ / name, content);
    reports_.clear();
    auto store = open(name);
    EXPECT_EQ(store->length(), 0u);
    EXPECT_FALSE(fs::exists(dir_ / name));

    // The rest of the name after the .corrupt- prefix is left open, so the copy is searched for.
    std::vector<fs::path> moved;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      if (entry.path().filename().string().starts_with(std::string(name) + ".corrupt-")) moved.push_back(entry.path());
    }
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(read_all(moved[0]), content);  // the original bytes are kept

    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_NE(reports_[0].message.find(name), std::string::npos);
    EXPECT_EQ(reports_[0].context["store"], name);
    EXPECT_EQ(reports_[0].context["moved_to"], moved[0].string());
    // Counts the bytes of the file as found, for example 9 for array.json and 0 for empty.json.
    EXPECT_EQ(reports_[0].context["size"], std::string_view(content).size());

    // Saving writes a new file and leaves the quarantined copy alone.
    store->set("fresh", true);
    ASSERT_TRUE(store->save());
    EXPECT_EQ(read_all(moved[0]), content);
    EXPECT_EQ(nlohmann::json::parse(read_all(dir_ / name)), (nlohmann::json{{"fresh", true}}));
  }
}

TEST_F(StoreTest, OversizedFileIsMovedAsideUnreadAndTheStoreOpensEmpty) {
  // Valid JSON, only too large: a start must not pay for parsing it.
  std::string big = R"({"pad":")" + std::string(kMaxStoreFileBytes, 'x') + R"("})";
  write_all(dir_ / "big.json", big);
  write_all(dir_ / "limit.json", R"({"a":")" + std::string(kMaxStoreFileBytes - 10, 'y') + R"("})");

  auto store = open("big.json");
  EXPECT_EQ(store->length(), 0u);
  EXPECT_FALSE(fs::exists(dir_ / "big.json"));
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].context["size"], big.size());
  EXPECT_NE(reports_[0].context["error"].get<std::string>().find("more than"), std::string::npos);
  const fs::path moved = reports_[0].context["moved_to"].get<std::string>();
  EXPECT_EQ(fs::file_size(moved), big.size());  // kept whole for a look later

  // A file at the limit is still read.
  reports_.clear();
  EXPECT_EQ(open("limit.json")->length(), 1u);
  EXPECT_TRUE(reports_.empty());
}

TEST_F(StoreTest, RepeatedQuarantinesNeverOverwriteEachOther) {
  for (int i = 0; i < 3; ++i) {
    write_all(dir_ / "x.json", "broken " + std::to_string(i));
    auto store = open("x.json");
    // In the first round the open has already moved the file aside, so this reload fails because
    // there is none.
    EXPECT_FALSE(store->reload());  // quarantines, keeps memory
  }
  std::vector<std::string> contents;
  for (const auto& name : folder_names(dir_)) contents.push_back(read_all(dir_ / name));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"broken 0", "broken 1", "broken 2"}));
}

TEST_F(StoreTest, UnreadableFileIsAnOpenErrorAndStaysUntouched) {
  // Fails for root as well, whom the permission check further down would not stop.
  fs::create_directories(dir_ / "folder.json");  // reading a folder fails
  auto failed = stores_.open("folder.json");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("failed to read store"), std::string::npos) << failed.error();
  EXPECT_TRUE(fs::is_directory(dir_ / "folder.json"));
  EXPECT_TRUE(reports_.empty());
  EXPECT_EQ(stores_.find("folder.json"), nullptr);  // a later open tries again

  if (::geteuid() != 0) {  // root reads everything
    write_all(dir_ / "locked.json", R"({"a":1})");
    fs::permissions(dir_ / "locked.json", fs::perms::none);
    EXPECT_FALSE(stores_.open("locked.json"));
    fs::permissions(dir_ / "locked.json", fs::perms::owner_all);
    EXPECT_EQ(read_all(dir_ / "locked.json"), R"({"a":1})");
  }
}

TEST_F(StoreTest, NamesAreConfinedToTheDataFolder) {
  // uploads.dat and .hidden are valid for native code, though pages are refused such names. A
  // backslash is refused even though Linux allows it in file names.
  const std::pair<const char*, bool> names[] = {
      {"app_settings.json", true}, {"uploads.dat", true},   {".hidden", true},   {"name with space", true},
      {"", false},                 {".", false},            {"..", false},       {"../escape.json", false},
      {"a/../../b", false},        {"/etc/passwd", false},  {"sub/file", false}, {"a\\b", false},
  };
  for (auto [name, allowed] : names) {
    EXPECT_EQ(validate_store_name(name).has_value(), allowed) << name;
    EXPECT_EQ(stores_.open(name).has_value(), allowed) << name;
  }
  // The explicit length keeps the zero byte and the b in the view; without it the name would end
  // after a.
  EXPECT_FALSE(stores_.open(std::string_view("a\0b", 3)));
  auto refused = stores_.open("../x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid store name \"../x\": must be a plain file name");
  EXPECT_FALSE(fs::exists(root_ / "x"));
}

TEST_F(StoreTest, WithoutDataFolderEveryOpenFails) {
  // The collection is built with an error in place of a folder and hands that error back at open.
  StoreCollection none(tl::make_unexpected(std::string("no home folder")));
  auto store = none.open("a.json");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error(), "no home folder");
}

TEST_F(StoreTest, ReloadSeesExternalChangesAndKeepsMemoryOnFailure) {
  auto store = open("s.json");
  store->set("a", 1);
  ASSERT_TRUE(store->save());

  write_all(dir_ / "s.json", R"({"b": 2})");
  ASSERT_TRUE(store->reload());
  // A reload replaces the content and does not merge: a is gone.
  EXPECT_EQ(store->snapshot(), (Value{{"b", 2}}));

  // Missing file: error, memory kept.
  fs::remove(dir_ / "s.json");
  // Opening a missing file gives an empty store, but reloading one is an error, or the memory
  // would be lost.
  EXPECT_FALSE(store->reload());
  EXPECT_EQ(store->snapshot(), (Value{{"b", 2}}));

  // Corrupt file: quarantined and reported, memory kept, next save restores it.
  write_all(dir_ / "s.json", "{oops");
  reports_.clear();
  auto failed = store->reload();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("moved aside"), std::string::npos);
  EXPECT_EQ(reports_.size(), 1u);
  EXPECT_EQ(store->snapshot(), (Value{{"b", 2}}));
  ASSERT_TRUE(store->save());
  EXPECT_EQ(nlohmann::json::parse(read_all(dir_ / "s.json")), (nlohmann::json{{"b", 2}}));
}

TEST_F(StoreTest, KeysTheFileGivesTwiceAreKeptFromEachRead) {
  const std::string twice = R"({"q": [{"id": "a", "id": "b", "m": {"k": 1, "k": 2, "k": 3}}], "q": []})";
  // Each entry pairs the JSON pointer of an object, empty for the root, with the keys repeated in
  // it. k appears three times but is listed once, and the first q is searched although a second q
  // follows.
  const DuplicateKeys found = {{"", {"q"}}, {"/q/0", {"id"}}, {"/q/0/m", {"k"}}};
  write_all(dir_ / "s.json", twice);
  auto store = open("s.json");
  EXPECT_EQ(store->duplicate_keys(), found);  // the open read the file

  write_all(dir_ / "s.json", R"({"q": []})");
  ASSERT_TRUE(store->reload());
  EXPECT_EQ(store->duplicate_keys(), DuplicateKeys{});

  write_all(dir_ / "s.json", twice);
  ASSERT_TRUE(store->reload());
  EXPECT_EQ(store->duplicate_keys(), found);
  ASSERT_TRUE(store->save());  // what the store writes has each key once
  EXPECT_EQ(store->duplicate_keys(), DuplicateKeys{});

  // A failed reload keeps the content but not the findings of an older file.
  write_all(dir_ / "s.json", twice);
  ASSERT_TRUE(store->reload());
  fs::remove(dir_ / "s.json");
  EXPECT_FALSE(store->reload());
  EXPECT_EQ(store->duplicate_keys(), DuplicateKeys{});
}

TEST_F(StoreTest, FailedSaveReportsErrorAndKeepsMemory) {
  auto store = open("s.json");
  store->set("a", 1);
  ASSERT_TRUE(store->save());
  store->set("a", 2);
  fs::remove_all(root_);
  write_all(root_ / "data", "a file where the folder was");  // the folder cannot be made
  auto failed = store->save();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("failed to save store"), std::string::npos) << failed.error();
  // A failed write leaves the unsaved 2 in memory, so a later save can try again.
  EXPECT_EQ(store->get("a"), Value(2));
}

TEST_F(StoreTest, AChangePastTheCapIsRefusedAndTheStoreKeepsWhatItHeld) {
  auto store = open("queue.json");
  store->set("items", Value::array({"a", "b"}));
  ASSERT_TRUE(store->save());
  const std::string file = read_all(dir_ / "queue.json");

  // 9u << 20 is 9437184 bytes, over the cap of 8388608 (8 << 20).
  store->set("title", std::string(9u << 20, 't'));
  auto refused = store->save();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("more than the 8388608 a store may hold; the store keeps what it held"),
            std::string::npos)
      << refused.error().substr(0, 200);
  EXPECT_EQ(read_all(dir_ / "queue.json"), file);
  // The refusal undoes the unsaved change in memory, unlike a failed write, which keeps it.
  // Otherwise one value too large would make later saves fail as well.
  EXPECT_EQ(store->snapshot(), Value::parse(R"({"items":["a","b"]})"));
  EXPECT_TRUE(reports_.empty());

  // A store without a file goes back to its defaults.
  StoreOptions options;
  options.defaults = Value{{"theme", "dark"}};
  auto fresh = open("fresh.json", std::move(options));
  fresh->set("theme", std::string(9u << 20, 'd'));
  ASSERT_FALSE(fresh->save());
  EXPECT_FALSE(fs::exists(dir_ / "fresh.json"));
  EXPECT_EQ(fresh->get("theme"), Value("dark"));

  // The store stays usable, and the next open reads everything back.
  store->set("items", Value::array({"a", "b", "c"}));
  ASSERT_TRUE(store->save());
  StoreCollection again(dir_);
  EXPECT_EQ((*again.open("queue.json"))->snapshot(), Value::parse(R"({"items":["a","b","c"]})"));
}

TEST_F(StoreTest, ConcurrentSetsAndSavesLoseNothing) {
  auto store = open("busy.json");
  constexpr int kThreads = 6, kKeys = 40;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failed_saves{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kKeys; ++i) {
        // The thread number is part of the key, so no two threads write the same one and the final
        // count must be 6 * 40 = 240.
        store->set("t" + std::to_string(t) + "-" + std::to_string(i), i);
        (void)store->get("t0-0");
        // Each thread saves at i = 0, 8, 16, 24 and 32, so 30 saves run among the sets.
        if (i % 8 == 0 && !store->save()) ++failed_saves;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed_saves.load(), 0);
  // Needed because keys set after a thread's last save at 32 may not be in the file yet.
  ASSERT_TRUE(store->save());
  EXPECT_EQ(store->length(), static_cast<std::size_t>(kThreads * kKeys));
  auto saved = nlohmann::json::parse(read_all(dir_ / "busy.json"));
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(kThreads * kKeys));
  // A temporary file left by overlapping saves would show up here.
  EXPECT_EQ(folder_names(dir_), std::vector<std::string>{"busy.json"});
}

TEST_F(StoreTest, ConcurrentFirstOpensShareOneStore) {
  write_all(dir_ / "shared.json", R"({"a": 1})");
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  // Sized beforehand so that the threads write to separate slots and need no lock.
  std::vector<std::shared_ptr<Store>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      seen[t] = *stores_.open("shared.json");
    });
  }
  for (auto& thread : threads) thread.join();
  // Equal pointers mean the racing opens did not each build a store of their own.
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace palvren::shell::plugins::store
