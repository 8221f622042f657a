// The set of sockets that so_cancel has marked, so that a woken call can tell a
// cancel from an ordinary end of stream.
//
// Made in cancel.cc.
#pragma once

namespace tarvex::platform {

void mark_cancelled(int fd);
void clear_cancelled(int fd);

}  // namespace tarvex::platform
