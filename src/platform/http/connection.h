// The life of one connection: read a request under the server's bounds and
// deadlines, hand it to the handler, write the reply, and again while the
// connection is kept alive. Runs on the connection's own thread.
//
//   SocketStream stream(fd);
//   ServeConnection(stream, handler, options, "127.0.0.1:4711", state);
//   ::close(fd);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/http/http.h"
#include "platform/http/socket_stream.h"

namespace platform::http {

// What the server tracks of a connection; called from the connection thread.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
  // The first byte of a request is there. False: close now (shutdown or
  // eviction got there first).
  virtual bool RequestStarted() = 0;
  // The request has been read; its handler runs.
  virtual void Handling() = 0;
  // The reply is being written from now on.
  virtual void Writing() = 0;
  // The reply is out; the connection waits for its next request. False:
  // close now (a graceful stop began while the reply was written).
  virtual bool Idle() = 0;
  // A graceful stop is under way: no more keep-alive.
  virtual bool Stopping() = 0;
  // The connection now holds `bytes` in its read buffer, parsed request and
  // unsent reply. False when the server's memory budget cannot grant that
  // much (within limits::kBudgetWait when `wait`); the amount held is then
  // unchanged and the connection is to be refused and closed. Holding less
  // always succeeds. `shared`, a reply body other connections may hold too,
  // counts once however many hold it; without it the connection lets go of
  // the one it held.
  virtual bool Hold(std::size_t bytes, bool wait,
                    std::shared_ptr<const std::string> shared = nullptr) = 0;
};

// Serves requests on `stream` until the connection is to be closed; the
// caller closes it. `accepted` starts the deadline of the first request.
void ServeConnection(ByteStream& stream, const Handler& handler, const ServerOptions& options,
                     const std::string& remote, ConnectionState& state,
                     Clock::time_point accepted = Clock::now());

// Reports what the server cannot return to anyone, as ServerOptions says.
void LogServerError(const ServerOptions& options, const std::string& line);

}  // namespace platform::http
