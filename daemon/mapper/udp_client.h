// One UDP mapper client and how it ends.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <memory>

#include "daemon/mapper/registry.h"
#include "daemon/session/client_record.h"
#include "daemon/session/socket_guard.h"

namespace tarvex {

// Room for the largest IPv4 datagram behind the header and coder room, so
// that no datagram is ever cut by the receive.
constexpr int32_t kUdpLargestDatagram = 65535;
constexpr int32_t kUdpRoom = 1024;
constexpr int32_t kUdpBufferSize = kUdpLargestDatagram + kUdpRoom;

// A UDP mapper client is used by two threads at once: the mapper thread
// (datagrams from the client) and the client's own thread (answers), and
// either may decide that it ends. Both hold it through a shared_ptr, and so
// does the mapper's table while it is listed; the destructor, which runs
// end_client, therefore runs exactly once, in whichever thread lets go last,
// after both threads have stopped using the record.
struct UdpClient {
  std::unique_ptr<ClientRecord> record;
  // The mapper's socket, on which the answers go out: kept open while this
  // client may still send on it, even after the mapper stopped.
  std::shared_ptr<SocketGuard> mapper_socket;
  // The local address its answers go out from: the one its
  // first datagram was sent to, on a mapper bound to the any-address; none: the
  // system chooses. Set before its thread starts.
  platform::Endpoint answer_from;
  bool listed = false;   // entered a client list: its end is counted
  bool started = false;  // its thread ran: it ends with a user log line

  UdpClient() = default;
  UdpClient(const UdpClient&) = delete;
  UdpClient& operator=(const UdpClient&) = delete;
  ~UdpClient();
};

// Takes the client out of the mapper's lists unless it is already out (the
// other thread, a stop or a kill came first); with cancel, also cancels its
// own sockets so that its thread ends.
void leave_udp_client(RunningMapper& mapper, const std::shared_ptr<UdpClient>& client, bool cancel);

// Body of a client's thread: the destination's answers back to the client,
// until no answer came for timeout_ms, an error, the handler's end, or a
// cancel.
void udp_client_thread(const std::shared_ptr<UdpClient>& client,
                       const std::shared_ptr<RunningMapper>& mapper);

}  // namespace tarvex
