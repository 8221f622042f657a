// Whether a mapper section reads the same in two readings: what a re-read
// needs to know to leave a running mapper as it is.
#pragma once

#include "daemon/config/model.h"

namespace tarvex {

// The same section text, the same next server (by value: a Socks entry is a
// line of its own section), the same logins (by value: they are copied from
// the Logins section) and the same functions of the same modules.
[[nodiscard]] bool mapper_unchanged(const MapperEntry& before, const MapperEntry& after);

}  // namespace tarvex
