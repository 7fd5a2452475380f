/*
 * Hints the kernel toward 2 MiB pages for a block, and faults a block's pages in from several
 * threads; both act only through madvise and leave the contents alone. populateSideBySide cuts the
 * page-aligned range into four page-aligned parts and hands them to fillSideBySide, which runs
 * part 0 on the caller and the rest on helper threads.
 */
#include "Platform/LargePages.hpp"

#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

namespace netloom::platform {

void adviseLargePages(const void* begin, std::size_t bytes) {
  constexpr std::uintptr_t kLargePage = std::uintptr_t{2} << 20;
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  // The start is rounded up and the end down to 2 MiB: begin 0x1F0000 with 5 MiB gives start
  // 0x200000 and end 0x600000, so 4 MiB is advised.
  const std::uintptr_t start = (first + kLargePage - 1) & ~(kLargePage - 1);
  const std::uintptr_t end = (first + bytes) & ~(kLargePage - 1);
  if (begin == nullptr || end <= start) return;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

void fillSideBySide(std::size_t parts, const std::function<void(std::size_t part)>& fill) {
  std::vector<std::thread> helpers;
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      helpers.emplace_back(fill, part);
    } catch (const std::system_error&) {
      fill(part);  // no thread to spare: this one fills it
    }
  }
  // Part 0 starts only after every helper has been started, so the caller works alongside them;
  // the joins then wait for all of them.
  if (parts > 0) fill(0);
  for (auto& helper : helpers) helper.join();
}

void populateSideBySide(void* begin, std::size_t bytes, std::size_t fromBytes) {
  if (begin == nullptr || bytes < fromBytes) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  const std::uintptr_t start = (first + page - 1) & ~(page - 1);
  const std::uintptr_t end = (first + bytes) & ~(page - 1);
  if (end <= start) return;
  constexpr std::size_t kParts = 4;
  // Each part is a quarter of the range, rounded up to whole pages: 10 pages give a step of 3 and
  // parts of 3, 3, 3 and 1. With 2 pages, parts 2 and 3 start at or past end, and the from < to
  // check skips them.
  const std::uintptr_t step = ((end - start) / kParts + page - 1) & ~(page - 1);
  fillSideBySide(kParts, [&](std::size_t part) {
    const std::uintptr_t from = start + part * step;
    const std::uintptr_t to = part + 1 == kParts ? end : std::min(end, from + step);
    // Advice only: a kernel before 5.14 refuses it and the pages fault in as they are written.
    if (from < to) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  });
}

}  // namespace netloom::platform
