#pragma once

namespace lumenor::platform {

// Lowers the calling thread's scheduling priority, so that background work
// such as reading the cache at start-up takes the processor only when the
// interface thread and the window system leave it free.
void lower_current_thread_priority();

}  // namespace lumenor::platform
