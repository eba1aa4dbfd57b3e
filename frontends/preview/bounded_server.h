// cpp-httplib's server with bounds on what one client can hold. The library
// reads a request's head on a worker thread, line by line, with a timeout per
// line and no limit on the number of lines, so a client that trickles header
// lines keeps a worker (and memory) for as long as it likes, and a few such
// clients starve everybody else.
//
// Here one thread reads the heads of all connections, without blocking, into
// a bounded buffer and within a deadline; only a connection whose head is
// complete gets a worker, which hands the buffered bytes to the library's
// request parser. Idle keep-alive connections wait in that thread too, not on
// a worker. Bodies and responses are read and written with deadlines, and
// only some workers may wait on bodies at once. halt() ends every wait within
// a poll interval, so the server stops promptly whatever the clients do.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace mosset::preview {

class BoundedServer : public httplib::Server {
 public:
  struct Limits {
    std::size_t headBytes = std::size_t{64} << 10;  // request line and header lines together
    std::size_t headLines = 100;                    // header lines
    // From the start of the wait for a request (the connection's accept, or
    // the end of the previous response) to the end of its head. A wait that
    // saw no byte at all ends quietly, as an idle keep-alive connection.
    std::chrono::milliseconds headTime{5000};
    std::chrono::milliseconds bodyTime{30000};   // from the end of the head
    std::chrono::milliseconds writeTime{30000};  // for one response
    std::size_t bodyBytes = std::size_t{32} << 20;
    std::size_t workers = 16;
    std::size_t bodyReaders = 8;  // workers that may wait on request bodies at once
    std::size_t waiting = 256;    // connections waiting for a head; the oldest goes first
    std::size_t requestsPerConnection = 100;
  };

  explicit BoundedServer(Limits limits);
  ~BoundedServer() override;
  BoundedServer(const BoundedServer&) = delete;
  BoundedServer& operator=(const BoundedServer&) = delete;

  // Serves on the bound port until halt(); false when listening failed.
  bool serve();
  // From any thread: stops accepting and fails every read and write that
  // waits; a handler that runs finishes and serve() returns after it.
  void halt();

  // Whether nobody will receive the answer of the request that the calling
  // handler serves: its client has closed the connection, or the server is
  // stopping. Work for it is wasted.
  static bool RequestAbandoned();

  const Limits& limits() const { return limits_; }

 private:
  struct Connection;
  class Front;
  class ConnectionStream;

  bool process_and_close_socket(socket_t sock) override;
  void serveRequest(std::shared_ptr<Connection> connection, bool holdsBodySlot);

  const Limits limits_;
  std::atomic<bool> halted_ = false;
  std::atomic<std::size_t> bodyReaders_ = 0;
  std::unique_ptr<Front> front_;
  std::unique_ptr<httplib::ThreadPool> workers_;
};

}  // namespace mosset::preview
