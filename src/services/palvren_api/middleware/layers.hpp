#pragma once
// The four layers of the backend client's middleware chain, registered with
// the shell's HTTP plugin in their order (the first is the outermost): auth
// injection, token-refresh retry, back-off retry (2 s doubling, at most
// 30 s, 3 retries) and traffic counting into `accumulator`. Every client
// built afterwards, the pages' fetch included, wears them.

#include <memory>

#include "apis/middleware/track_network_io.hpp"
#include "shell/app.hpp"

namespace palvren::services::palvren_api {

void add_api_middleware_layers(const shell::App& app, std::shared_ptr<apis::NetworkBytesAccumulator> accumulator);

}  // namespace palvren::services::palvren_api
