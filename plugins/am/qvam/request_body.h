#pragma once

// The one allocator of variable request bodies (application control, integrity monitoring and
// the sensor commands): zero-filled, and replaceable by tests to fail.

#include <cstddef>
#include <cstdlib>

namespace qvam {

// Zero-filled allocation of variable request bodies (calloc; tests replace it to fail).
extern void* (*body_calloc)(size_t count, size_t size);

// A zero-filled request body of `size` bytes from body_calloc, freed with free().
class RequestBody {
 public:
  explicit RequestBody(size_t size)
      : data_(static_cast<unsigned char*>(body_calloc(size, 1))), size_(size) {}
  ~RequestBody() { std::free(data_); }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  explicit operator bool() const { return data_ != nullptr; }
  unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  unsigned char* data_;
  size_t size_;
};

}  // namespace qvam
