// A configuration upload as the daemon takes it in, message by message:
// whatever the messages, the data it keeps is the stream's own bytes in
// their order, never more than came nor than the size asks for; a failed
// upload stays failed and takes nothing more, so nothing behind it is ever
// file data or a command; and how the stream is cut into messages does not
// change the file, as long as no message is empty.
//
// Input: one byte of flags (bit 0: the message after the last could not be
// received), then the messages, each a length byte and as many bytes (0 or
// more than remain: the rest).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/control_protocol.h"
#include "daemon/control/upload_stream.h"
#include "fuzz/check.h"
#include "fuzz/config_transfer.h"
#include "fuzz/exchange.h"

namespace {

namespace tc = tarvex::control;
using tarvex::UploadStream;

using Bytes = std::span<const uint8_t>;

// Feeds the messages as the daemon's receive loop does (until the upload
// wants no more); the file data kept, and how many messages it took.
std::string feed(UploadStream& up, const std::vector<std::string>& messages, size_t* used) {
  std::string file;
  *used = 0;
  for (const std::string& m : messages) {
    if (!up.wants_more()) break;
    ++*used;
    const uint64_t before = up.received();
    const Bytes data = up.take(fuzz::bytes_of(m));
    // What is kept lies in the message, behind the size in the first one.
    const size_t skip = *used == 1 ? tc::kConfigSizeField : 0;
    FUZZ_CHECK(data.empty() || (data.data() == reinterpret_cast<const uint8_t*>(m.data()) + skip &&
                                data.size() + skip <= m.size()));
    FUZZ_CHECK(up.received() == before + data.size());
    FUZZ_CHECK(up.received() <= up.total());
    file.append(reinterpret_cast<const char*>(data.data()), data.size());
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool lost_after = (data[0] & 1) != 0;
  const std::vector<std::string> messages = fuzz::pieces_of(data + 1, size - 1);

  UploadStream up;
  size_t used = 0;
  const std::string file = feed(up, messages, &used);
  if (lost_after && up.wants_more()) up.lose();

  // Exactly one state; what is wanted next follows from it.
  FUZZ_CHECK(up.wants_more() + up.complete() + up.failed() == 1);
  // The data kept is the stream's bytes from behind the size on, in order.
  std::string stream;
  for (size_t i = 0; i < used; ++i) stream += messages[i];
  if (stream.size() >= tc::kConfigSizeField) {
    FUZZ_CHECK(file.size() <= stream.size() - tc::kConfigSizeField);
    FUZZ_CHECK(stream.compare(tc::kConfigSizeField, file.size(), file) == 0);
  } else {
    FUZZ_CHECK(file.empty());
  }
  FUZZ_CHECK(up.complete() == (up.received() == up.total() && !up.failed() && used > 0 &&
                               messages[0].size() >= tc::kConfigSizeField));
  if (up.failed()) {
    // Refused for good: nothing more is taken, whatever comes.
    const uint64_t received = up.received();
    for (const std::string& m : messages) FUZZ_CHECK(up.take(fuzz::bytes_of(m)).empty());
    FUZZ_CHECK(up.failed() && up.received() == received);
  }
  if (up.complete()) {
    // Cut otherwise, without an empty message, the same stream is the same
    // file: here the whole of it in one message.
    UploadStream whole;
    size_t one = 0;
    FUZZ_CHECK(feed(whole, {stream}, &one) == file && whole.complete());
    // And a file as tarvexctl sends it arrives whole.
    UploadStream sent;
    const std::vector<std::string> chunks = fuzz::config_messages(file);
    FUZZ_CHECK(feed(sent, chunks, &one) == file && sent.complete() && one == chunks.size());
  }
  return 0;
}
