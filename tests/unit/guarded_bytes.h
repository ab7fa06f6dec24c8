// Test buffers whose last byte sits just before a no-access page, so that a
// read or write one byte past the end faults at once. The readable bytes in
// front of the buffer are filled with a pattern to catch writes before it.
#pragma once
#include <windows.h>

#include <cstddef>
#include <cstring>

class GuardedBytes {
 public:
  static constexpr unsigned char kPattern = 0xA5;

  explicit GuardedBytes(size_t size) : size_(size) {
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    span_ = (size + page_ - 1) / page_ * page_;
    if (span_ == 0) span_ = page_;
    base_ = static_cast<unsigned char*>(
        VirtualAlloc(nullptr, span_ + page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base_ != nullptr) {
      DWORD old = 0;
      if (!VirtualProtect(base_ + span_, page_, PAGE_NOACCESS, &old)) {
        VirtualFree(base_, 0, MEM_RELEASE);
        base_ = nullptr;
      } else {
        std::memset(base_, kPattern, span_);
      }
    }
  }
  ~GuardedBytes() {
    if (base_ != nullptr) VirtualFree(base_, 0, MEM_RELEASE);
  }
  GuardedBytes(const GuardedBytes&) = delete;
  GuardedBytes& operator=(const GuardedBytes&) = delete;

  bool ok() const { return base_ != nullptr; }
  // From here on a write anywhere in the buffer faults too.
  bool make_read_only() {
    DWORD old = 0;
    return VirtualProtect(base_, span_, PAGE_READONLY, &old) != 0;
  }
  // The size bytes that end at the guard page.
  char* data() { return reinterpret_cast<char*>(base_ + span_ - size_); }
  const char* data() const { return reinterpret_cast<const char*>(base_ + span_ - size_); }
  // Whether every byte in front of data() still holds the pattern.
  bool front_untouched() const {
    for (const unsigned char* p = base_; p != base_ + span_ - size_; ++p)
      if (*p != kPattern) return false;
    return true;
  }

 private:
  size_t size_;
  size_t page_ = 0;
  size_t span_ = 0;
  unsigned char* base_ = nullptr;
};
