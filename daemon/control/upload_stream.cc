// See upload_stream.h.
#include "daemon/control/upload_stream.h"

#include <algorithm>

#include "common/control_protocol.h"

namespace tarvex {

std::span<const uint8_t> UploadStream::take(std::span<const uint8_t> message) {
  using control::kConfigSizeField;
  if (!wants_more()) return {};
  if (state_ == State::kStart) {
    if (message.size() < kConfigSizeField) {
      state_ = State::kFailed;
      return {};
    }
    total_ = control::config_size(message.data());
    message = message.subspan(kConfigSizeField);
    state_ = State::kData;
  } else if (message.empty()) {
    state_ = State::kFailed;
    return {};
  }
  const size_t take = static_cast<size_t>(std::min<uint64_t>(message.size(), total_ - received_));
  received_ += take;
  // A size of 0 is complete with the first message.
  if (received_ >= total_) state_ = State::kComplete;
  return message.first(take);
}

}  // namespace tarvex
