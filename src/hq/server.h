#pragma once

#include <string>

namespace hq {

struct ServeOptions {
    std::string conninfo;
    std::string host = "127.0.0.1";
    int port = 8443; ///< 0 = any free port (printed at start)
    std::string cert; ///< PEM files; both or neither
    std::string key;
    int threads = 16;
    int session_seconds = 8 * 3600;
};

/// Serves branches (/v1/...) and the owner's page (/owner/...) until SIGINT or SIGTERM.
/// Prints "apothix-hq: écoute sur http(s)://HOST:PORT" once listening. Returns the exit status.
int serve(const ServeOptions& options);

} // namespace hq
