// A client that goes away cancels its handler, and whatever the handler
// awaited from the HTTP client then fails with "operation was cancelled".
// That is no failure of the destination: the request ends as Asio ends a
// cancelled wait, with operation_aborted, which the server records at Debug.
#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace tarnwick::http {

// Throws operation_aborted, saying what was under way, when the coroutine
// whose state this is was cancelled; returns otherwise.
inline void end_if_cancelled(const boost::asio::cancellation_state& state, const char* what) {
  if (state.cancelled() == boost::asio::cancellation_type::none) return;
  throw boost::system::system_error(boost::asio::error::operation_aborted, what);
}

}  // namespace tarnwick::http
