#pragma once
// Crash dumps in the minidump format: the crashing thread with its
// registers and the stack memory above its stack pointer, the signal as the
// exception, the system, the loaded images (from the process's memory map,
// which is also kept as it was) and a memory list with the stack.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace palvren::sentry::minidump {

// The x86-64 general registers in the order of the kernel's signal context
// (the REG_* indices of <sys/ucontext.h>).
inline constexpr std::size_t kRegisterCount = 23;

struct CrashSnapshot {
  std::int32_t signal = 0;
  std::int32_t signal_code = 0;
  std::uint64_t fault_address = 0;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::uint32_t time = 0;  // Unix seconds
  std::array<std::uint64_t, kRegisterCount> registers{};
  std::array<std::uint8_t, 512> fpu_state{};  // FXSAVE area
  std::uint64_t stack_start = 0;
  std::string stack;      // memory from stack_start upwards
  std::string maps;       // the text of /proc/<pid>/maps
  std::string os_version; // e.g. "Linux 6.1.0 #1 SMP x86_64"
  std::uint32_t cpu_count = 1;
};

struct Module {
  std::uint64_t base = 0;
  std::uint64_t size = 0;
  std::string path;
};
// Images named in a memory map: one per file path, from its lowest to its
// highest mapped address; anonymous and special mappings are left out.
std::vector<Module> modules_from_maps(const std::string& maps);

// The dump as bytes.
std::string write(const CrashSnapshot& snapshot);

// Stream types written by write().
inline constexpr std::uint32_t kThreadListStream = 3;
inline constexpr std::uint32_t kModuleListStream = 4;
inline constexpr std::uint32_t kMemoryListStream = 5;
inline constexpr std::uint32_t kExceptionStream = 6;
inline constexpr std::uint32_t kSystemInfoStream = 7;
inline constexpr std::uint32_t kLinuxMapsStream = 0x47670009;

}  // namespace palvren::sentry::minidump
