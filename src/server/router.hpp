// The router: the four routes behind the CORS layer, a 404 answer for every
// other path, and, while the listener is on loopback, the refusal of requests
// whose "host" names another machine (DNS rebinding).
#pragma once

#include <memory>

#include "http/server.hpp"
#include "server/app_state.hpp"

namespace tarnwick::server {

// Every request's handler shares `state`.
http::Handler build_router(std::shared_ptr<const AppState> state);

}  // namespace tarnwick::server
