#include "platform/threads.h"

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace lumenor::platform {

void lower_current_thread_priority() {
#if defined(__linux__)
  // A thread's nice value is its own on Linux; failure only leaves it as it was.
  constexpr int kBackgroundNice = 10;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kBackgroundNice);
#endif
}

}  // namespace lumenor::platform
