// Port mappers as the process frame drives them.
#pragma once

namespace tarvex {

// Starts one thread per mapper of the running generation; 0 or 1.
int start_mappers();
// Stops every running mapper and waits for its thread; 0 or 1.
int clearmaplist();

}  // namespace tarvex
