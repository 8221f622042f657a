// Socket cancelling: shutdown(SHUT_RDWR) wakes every thread blocked in accept,
// recv, recvfrom or poll on the socket (listening, connected and UDP sockets
// alike on Linux); the mark tells the woken call that it was cancelled.
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>

#include "daemon/platform/cancel_marks.h"
#include "daemon/platform/net.h"

namespace tarvex::platform {

namespace {

// One mark per descriptor number, in blocks made on first use and never
// freed, so that a look (made around every wait of every client) takes no
// lock. The table of blocks covers every non-negative int; only the parts
// in use are ever touched.
constexpr unsigned kBlockBits = 12;
constexpr size_t kBlockSize = size_t{1} << kBlockBits;
constexpr size_t kBlocks = (size_t{INT_MAX} >> kBlockBits) + 1;

struct Block {
  std::atomic<bool> marks[kBlockSize]{};
};
std::atomic<Block*> g_blocks[kBlocks];

std::atomic<bool>* mark_of(int fd, bool make) {
  if (fd < 0) return nullptr;
  std::atomic<Block*>& slot = g_blocks[static_cast<unsigned>(fd) >> kBlockBits];
  Block* block = slot.load(std::memory_order_acquire);
  if (!block && make) {
    auto fresh = std::make_unique<Block>();  // no marks
    if (slot.compare_exchange_strong(block, fresh.get(), std::memory_order_acq_rel)) {
      block = fresh.release();
    }  // else another thread made it first and block is now its
  }
  return block ? &block->marks[static_cast<unsigned>(fd) & (kBlockSize - 1)] : nullptr;
}

}  // namespace

void mark_cancelled(int fd) {
  if (std::atomic<bool>* m = mark_of(fd, true)) m->store(true);
}

void clear_cancelled(int fd) {
  if (std::atomic<bool>* m = mark_of(fd, false)) m->store(false);
}

bool is_cancelled(int fd) {
  std::atomic<bool>* m = mark_of(fd, false);
  return m && m->load();
}

int so_cancel(int fd) {
  if (fd < 0) {
    set_sock_errno_from_errno(EBADF);
    return -1;
  }
  // Mark first, so that the woken thread already sees it.
  mark_cancelled(fd);
  // An unconnected UDP socket reports ENOTCONN but is woken all the same.
  if (shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    set_sock_errno_from_errno(errno);
    return -1;
  }
  return 0;
}

}  // namespace tarvex::platform
