// Which worker thread the caller runs on, so that per-thread resources (a
// curl multi handle) are used only by their own thread.
#pragma once

#include <cstddef>
#include <optional>

namespace tarnwick::http {

// None on threads that are not workers (start-up, tests).
std::optional<std::size_t> current_worker();

// Called once by each worker thread before it runs anything.
void set_current_worker(std::size_t index);

}  // namespace tarnwick::http
