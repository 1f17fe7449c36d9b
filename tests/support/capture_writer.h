// Log targets for tests: one that keeps what it gets, one that refuses.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "libs/logger.h"

namespace testing_support {

class CaptureWriter : public libs::Writer {
 public:
  zorvek::Result<std::size_t> Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_ += bytes;
    return bytes.size();
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Fails every write with `error`, or accepts only `accept` bytes when error is empty.
class RefusingWriter : public libs::Writer {
 public:
  explicit RefusingWriter(std::string error, std::size_t accept = 0)
      : error_(std::move(error)), accept_(accept) {}
  zorvek::Result<std::size_t> Write(std::string_view bytes) override {
    if (!error_.empty()) return zorvek::Fail(error_);
    return std::min(accept_, bytes.size());
  }

 private:
  std::string error_;
  std::size_t accept_;
};

}  // namespace testing_support
