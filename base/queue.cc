/*
 * Supplies one shared "queue closed" error, built on the first call.
 */
#include "base/queue.h"

namespace base {

const Error& QueueClosed() {
  static const Error e = Error::New("queue closed");
  return e;
}

}  // namespace base
