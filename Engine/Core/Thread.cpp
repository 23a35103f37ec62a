#include "Engine/Core/Thread.h"

#include <pthread.h>

#include <cstring>

namespace engine {

void NameThisThread(const char* name) noexcept { pthread_setname_np(pthread_self(), name); }

std::string ErrnoText(int err) {
    char buffer[256];
    // The GNU form gives either the library's own static text or the text it wrote into buffer.
    return ::strerror_r(err, buffer, sizeof buffer);
}

}  // namespace engine
