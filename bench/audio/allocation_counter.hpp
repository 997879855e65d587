#pragma once
// Counts every call of the global operator new of this program.

#include <cstdint>

namespace bench {
std::uint64_t allocations();
}
