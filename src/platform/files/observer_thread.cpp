/*
 * Starts threads: a detached std::thread for plain work, or a caller-chosen starter run while new
 * threads are kept from signals, where a std::system_error becomes false.
 */
#include <system_error>
#include <thread>

#include "platform/port/held_port.h"
#include "platform/files/observer_file.h"

namespace padload {

void startDetachedThread(std::function<void()> work) { std::thread(std::move(work)).detach(); }

bool startObserverThread(std::function<void()> work, ThreadStart start) {
  const NewThreadsTakeNoSignals quiet;
  try {
    start(std::move(work));
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace padload
