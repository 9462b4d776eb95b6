// SPDX-License-Identifier: MIT
// Replaces the global operator new of the microbenchmark binary with one
// that counts its calls; the array form and the standard containers end
// here too. Kept in a file of its own so that no call site sees malloc and
// free through the replacement and mistakes the pairing.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::size_t allocations = 0;

}  // namespace

std::size_t allocationCount() {
    return allocations;
}

void* operator new(std::size_t size) {
    ++allocations;
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
    std::free(block);
}

void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
