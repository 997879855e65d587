#include "setup_sentry/minidump.hpp"

#include <algorithm>
#include <map>
#include <sstream>

namespace palvren::sentry::minidump {
namespace {

// Little-endian byte writer with patchable offsets.
class Writer {
 public:
  std::uint32_t pos() const { return static_cast<std::uint32_t>(bytes_.size()); }
  void u8(std::uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void raw(const void* data, std::size_t n) { bytes_.append(static_cast<const char*>(data), n); }
  void zeros(std::size_t n) { bytes_.append(n, '\0'); }
  void align(std::size_t a) {
    while (bytes_.size() % a != 0) bytes_.push_back('\0');
  }
  void patch32(std::uint32_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes_[at + static_cast<std::uint32_t>(i)] = static_cast<char>(v >> (8 * i));
  }
  // A MINIDUMP_STRING: byte length, then UTF-16LE (ASCII is widened; other
  // bytes become '?'), then a terminating zero.
  std::uint32_t string(const std::string& text) {
    align(4);
    const std::uint32_t at = pos();
    u32(static_cast<std::uint32_t>(text.size() * 2));
    for (unsigned char c : text) u16(c < 0x80 ? c : '?');
    u16(0);
    return at;
  }
  std::string take() { return std::move(bytes_); }

 private:
  void put(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) bytes_.push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string bytes_;
};

// REG_* indices of the kernel's x86-64 signal context.
enum Reg { R8, R9, R10, R11, R12, R13, R14, R15, RDI, RSI, RBP, RBX, RDX, RAX, RCX, RSP, RIP, EFL, CSGSFS };

constexpr std::uint32_t kContextSize = 1232;

// CONTEXT_AMD64 (control, integer and segment registers, floating point).
void write_context(Writer& w, const CrashSnapshot& s) {
  const auto& r = s.registers;
  w.zeros(6 * 8);                  // P1Home..P6Home
  w.u32(0x0010000f);               // ContextFlags: AMD64 | control | integer | segments | floating point
  std::uint32_t mxcsr = 0;
  for (int i = 0; i < 4; ++i) mxcsr |= static_cast<std::uint32_t>(s.fpu_state[24 + static_cast<std::size_t>(i)]) << (8 * i);
  w.u32(mxcsr);
  const std::uint64_t csgsfs = r[CSGSFS];
  w.u16(static_cast<std::uint16_t>(csgsfs & 0xffff));  // SegCs
  w.u16(0);                                            // SegDs
  w.u16(0);                                            // SegEs
  w.u16(static_cast<std::uint16_t>((csgsfs >> 32) & 0xffff));  // SegFs
  w.u16(static_cast<std::uint16_t>((csgsfs >> 16) & 0xffff));  // SegGs
  w.u16(0);                                            // SegSs
  w.u32(static_cast<std::uint32_t>(r[EFL]));
  w.zeros(6 * 8);                  // Dr0..Dr3, Dr6, Dr7
  for (Reg reg : {RAX, RCX, RDX, RBX, RSP, RBP, RSI, RDI, R8, R9, R10, R11, R12, R13, R14, R15, RIP}) w.u64(r[reg]);
  w.raw(s.fpu_state.data(), s.fpu_state.size());  // FltSave
  w.zeros(26 * 16);                // VectorRegister
  w.zeros(6 * 8);                  // VectorControl, DebugControl, last branch and exception records
}

}  // namespace

std::vector<Module> modules_from_maps(const std::string& maps) {
  std::map<std::string, Module> by_path;
  std::vector<std::string> order;
  std::istringstream in(maps);
  std::string line;
  while (std::getline(in, line)) {
    // start-end perms offset dev inode path
    std::istringstream fields(line);
    std::string range, perms, offset, dev, inode, path;
    if (!(fields >> range >> perms >> offset >> dev >> inode)) continue;
    std::getline(fields, path);
    path.erase(0, path.find_first_not_of(' '));
    if (path.empty() || path.front() != '/' || inode == "0") continue;
    const auto dash = range.find('-');
    if (dash == std::string::npos) continue;
    std::uint64_t start = 0, end = 0;
    try {
      start = std::stoull(range.substr(0, dash), nullptr, 16);
      end = std::stoull(range.substr(dash + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    if (end <= start) continue;
    auto [it, inserted] = by_path.try_emplace(path, Module{start, end - start, path});
    if (inserted) {
      order.push_back(path);
    } else {
      const std::uint64_t lo = std::min(it->second.base, start);
      const std::uint64_t hi = std::max(it->second.base + it->second.size, end);
      it->second.base = lo;
      it->second.size = hi - lo;
    }
  }
  std::vector<Module> out;
  for (const auto& path : order) out.push_back(by_path[path]);
  std::sort(out.begin(), out.end(), [](const Module& a, const Module& b) { return a.base < b.base; });
  return out;
}

std::string write(const CrashSnapshot& s) {
  Writer w;
  constexpr std::uint32_t kStreams = 6;
  // Header.
  w.u32(0x504d444d);  // "MDMP"
  w.u32(0x0000a793);
  w.u32(kStreams);
  w.u32(32);          // stream directory right after the header
  w.u32(0);           // checksum
  w.u32(s.time);
  w.u64(0);           // flags
  // Directory, filled in below: {type, size, rva} per stream.
  const std::uint32_t directory = w.pos();
  w.zeros(kStreams * 12);
  std::uint32_t entry = 0;
  auto set_entry = [&](std::uint32_t type, std::uint32_t rva, std::uint32_t size) {
    const std::uint32_t at = directory + entry * 12;
    w.patch32(at, type);
    w.patch32(at + 4, size);
    w.patch32(at + 8, rva);
    ++entry;
  };

  // Thread context and stack memory, shared by the thread, exception and
  // memory lists.
  w.align(16);
  const std::uint32_t context_rva = w.pos();
  write_context(w, s);
  w.align(16);
  const std::uint32_t stack_rva = w.pos();
  w.raw(s.stack.data(), s.stack.size());
  const auto stack_size = static_cast<std::uint32_t>(s.stack.size());

  // Thread list: one thread.
  w.align(8);
  std::uint32_t at = w.pos();
  w.u32(1);
  w.u32(s.tid);
  w.u32(0);  // suspend count
  w.u32(0);  // priority class
  w.u32(0);  // priority
  w.u64(0);  // TEB
  w.u64(s.stack_start);
  w.u32(stack_size);
  w.u32(stack_rva);
  w.u32(kContextSize);
  w.u32(context_rva);
  set_entry(kThreadListStream, at, w.pos() - at);

  // Module list.
  const std::vector<Module> modules = modules_from_maps(s.maps);
  std::vector<std::uint32_t> name_rvas;
  for (const Module& m : modules) name_rvas.push_back(w.string(m.path));
  w.align(8);
  at = w.pos();
  w.u32(static_cast<std::uint32_t>(modules.size()));
  for (std::size_t i = 0; i < modules.size(); ++i) {
    w.u64(modules[i].base);
    w.u32(static_cast<std::uint32_t>(std::min<std::uint64_t>(modules[i].size, 0xffffffffu)));
    w.u32(0);  // checksum
    w.u32(0);  // time stamp
    w.u32(name_rvas[i]);
    w.zeros(13 * 4);  // version info
    w.zeros(8);       // CodeView record
    w.zeros(8);       // misc record
    w.zeros(16);      // reserved
  }
  set_entry(kModuleListStream, at, w.pos() - at);

  // Memory list: the stack.
  at = w.pos();
  w.u32(1);
  w.u64(s.stack_start);
  w.u32(stack_size);
  w.u32(stack_rva);
  set_entry(kMemoryListStream, at, w.pos() - at);

  // Exception: the signal number as the code, its si_code as the flags,
  // the fault address.
  w.align(8);
  at = w.pos();
  w.u32(s.tid);
  w.u32(0);
  w.u32(static_cast<std::uint32_t>(s.signal));
  w.u32(static_cast<std::uint32_t>(s.signal_code));
  w.u64(0);  // nested record
  w.u64(s.fault_address);
  w.u32(0);  // number of parameters
  w.u32(0);
  w.zeros(15 * 8);
  w.u32(kContextSize);
  w.u32(context_rva);
  set_entry(kExceptionStream, at, w.pos() - at);

  // System info.
  const std::uint32_t version_rva = w.string(s.os_version);
  w.align(4);
  at = w.pos();
  w.u16(9);  // AMD64
  w.u16(6);  // level
  w.u16(0);  // revision
  w.u8(static_cast<std::uint8_t>(std::min<std::uint32_t>(s.cpu_count, 255)));
  w.u8(1);   // product type: workstation
  w.u32(0);  // major
  w.u32(0);  // minor
  w.u32(0);  // build
  w.u32(0x8201);  // platform: Linux
  w.u32(version_rva);
  w.u16(0);  // suite mask
  w.u16(0);
  w.zeros(24);  // CPU information
  set_entry(kSystemInfoStream, at, w.pos() - at);

  // The memory map as text.
  at = w.pos();
  w.raw(s.maps.data(), s.maps.size());
  set_entry(kLinuxMapsStream, at, w.pos() - at);

  return w.take();
}

}  // namespace palvren::sentry::minidump
