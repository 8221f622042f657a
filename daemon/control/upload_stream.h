// The messages of a configuration upload as they arrive, free of the socket
// and of the file: the first is led by the file's size, the rest is file
// data until that many bytes have come.
#pragma once

#include <cstdint>
#include <span>

namespace tarvex {

class UploadStream {
 public:
  // Takes the next message of the upload and gives the file data in it: the
  // bytes behind the size in the first message, at most the bytes still
  // missing. A first message shorter than the size, or a later one that is
  // empty, fails the upload. Once it is complete or failed it takes nothing
  // more (empty data).
  std::span<const uint8_t> take(std::span<const uint8_t> message);
  // A message that could not be received: the upload fails.
  void lose() { state_ = State::kFailed; }

  bool wants_more() const { return state_ == State::kStart || state_ == State::kData; }
  bool complete() const { return state_ == State::kComplete; }
  bool failed() const { return state_ == State::kFailed; }
  // The file's size (once the first message came) and the data taken.
  uint32_t total() const { return total_; }
  uint64_t received() const { return received_; }

 private:
  enum class State { kStart, kData, kComplete, kFailed };
  State state_ = State::kStart;
  uint32_t total_ = 0;
  uint64_t received_ = 0;
};

}  // namespace tarvex
