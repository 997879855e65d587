#include <gtest/gtest.h>

#include <cstring>

#include "setup_sentry/minidump.hpp"

namespace palvren::sentry::minidump {
namespace {

std::uint32_t u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
std::uint64_t u64(const std::string& bytes, std::size_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}

constexpr const char* kMaps =
    "55d0a0000000-55d0a0001000 r--p 00000000 08:01 1234 /opt/palvren/palvren_desktop\n"
    "55d0a0001000-55d0a0005000 r-xp 00001000 08:01 1234 /opt/palvren/palvren_desktop\n"
    "7f0000000000-7f0000021000 rw-p 00000000 00:00 0 \n"
    "7f1000000000-7f1000200000 r-xp 00000000 08:01 99 /usr/lib/libc.so.6\n"
    "7ffd00000000-7ffd00021000 rw-p 00000000 00:00 0 [stack]\n"
    "garbage line\n";

TEST(MinidumpTest, ModulesComeFromTheFileMappings) {
  auto modules = modules_from_maps(kMaps);
  ASSERT_EQ(modules.size(), 2u);
  EXPECT_EQ(modules[0].path, "/opt/palvren/palvren_desktop");
  EXPECT_EQ(modules[0].base, 0x55d0a0000000u);
  EXPECT_EQ(modules[0].size, 0x5000u);
  EXPECT_EQ(modules[1].path, "/usr/lib/libc.so.6");
}

TEST(MinidumpTest, WritesTheThreadTheSignalTheStackAndTheMap) {
  CrashSnapshot s;
  s.signal = 11;
  s.signal_code = 1;
  s.fault_address = 0x10;
  s.pid = 100;
  s.tid = 101;
  s.registers[16] = 0x55d0a0001234;  // the instruction pointer
  s.stack_start = 0x7ffd00010000;
  s.stack = std::string(256, '\x5a');
  s.maps = kMaps;
  s.os_version = "Linux test";
  const std::string dump = write(s);

  ASSERT_GE(dump.size(), 32u);
  EXPECT_EQ(dump.substr(0, 4), "MDMP");
  const std::uint32_t streams = u32(dump, 8);
  const std::uint32_t directory = u32(dump, 12);
  ASSERT_EQ(streams, 6u);
  std::map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> by_type;  // type -> (size, rva)
  for (std::uint32_t i = 0; i < streams; ++i) {
    const std::size_t at = directory + i * 12;
    by_type[u32(dump, at)] = {u32(dump, at + 4), u32(dump, at + 8)};
    ASSERT_LE(u32(dump, at + 8) + u32(dump, at + 4), dump.size());
  }
  for (std::uint32_t type : {kThreadListStream, kModuleListStream, kMemoryListStream, kExceptionStream,
                             kSystemInfoStream, kLinuxMapsStream}) {
    EXPECT_TRUE(by_type.count(type)) << type;
  }
  // Exception: thread, signal, code, address; its context holds RIP.
  const std::uint32_t ex = by_type[kExceptionStream].second;
  EXPECT_EQ(u32(dump, ex), 101u);
  EXPECT_EQ(u32(dump, ex + 8), 11u);
  EXPECT_EQ(u32(dump, ex + 12), 1u);
  EXPECT_EQ(u64(dump, ex + 24), 0x10u);
  const std::uint32_t context = u32(dump, ex + 8 + 152 + 4);
  EXPECT_EQ(u64(dump, context + 0xf8), 0x55d0a0001234u);
  // Thread list: one thread with the stack.
  const std::uint32_t threads = by_type[kThreadListStream].second;
  EXPECT_EQ(u32(dump, threads), 1u);
  EXPECT_EQ(u64(dump, threads + 4 + 24), s.stack_start);
  const std::uint32_t stack_size = u32(dump, threads + 4 + 32);
  const std::uint32_t stack_rva = u32(dump, threads + 4 + 36);
  EXPECT_EQ(dump.substr(stack_rva, stack_size), s.stack);
  // Modules and the map.
  EXPECT_EQ(u32(dump, by_type[kModuleListStream].second), 2u);
  const auto [maps_size, maps_rva] = by_type[kLinuxMapsStream];
  EXPECT_EQ(dump.substr(maps_rva, maps_size), kMaps);
}

}  // namespace
}  // namespace palvren::sentry::minidump
