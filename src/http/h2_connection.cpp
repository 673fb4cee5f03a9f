#include "http/server_detail.hpp"

namespace tarnwick::http::detail {

asio::awaitable<void> serve_h2(asio::ip::tcp::socket socket, std::string_view, std::shared_ptr<const ServerShared>) {
  socket.close();
  co_return;
}

}  // namespace tarnwick::http::detail
