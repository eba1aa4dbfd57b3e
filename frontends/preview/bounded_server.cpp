#include "bounded_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "mosset/options/numbers.h"

namespace mosset::preview {
namespace {

using Clock = std::chrono::steady_clock;

// Every wait wakes this often to see halt().
constexpr int kPollMilliseconds = 100;
// After an answer that refuses a request, what the client still sends is
// read and dropped for this long, so that it sees the answer and not a reset.
constexpr std::chrono::milliseconds kLingerTime{1000};

// The connection that the calling worker serves, and its server, for
// RequestAbandoned().
struct Served {
  int fd = -1;
  const std::atomic<bool>* halted = nullptr;
};
thread_local Served tServed;

int PollMilliseconds(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, kPollMilliseconds));
}

const char* Reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Refusal {
  int status;
  std::string message;
};

// What the head says of the body, or why the request is refused before it.
struct BodyOf {
  std::optional<Refusal> refusal;
  uint64_t length = 0;
};

// The library takes a Content-Length of "-1" or "+5" for a number (and the
// first of two different ones), and reads a chunked body without the size
// limit; both are settled here, before any of the body is read.
BodyOf BodyOfHead(std::string_view headerLines, std::size_t maxBytes) {
  BodyOf body;
  std::optional<std::string_view> length;
  for (std::size_t start = 0; start < headerLines.size();) {
    std::size_t end = headerLines.find('\n', start);
    if (end == std::string_view::npos) end = headerLines.size();
    const std::string_view line = headerLines.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;  // the parser's to refuse
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (SameName(name, "Transfer-Encoding")) {
      body.refusal = Refusal{411,
                             "Transfer-Encoding: not accepted; send the body with a "
                             "Content-Length"};
      return body;
    }
    if (!SameName(name, "Content-Length")) continue;
    if (length && *length != value) {
      body.refusal = Refusal{400, "Content-Length: given twice with different values"};
      return body;
    }
    length = value;
  }
  if (!length) return body;
  const auto invalid = [&] {
    body.refusal =
        Refusal{400, "Content-Length: " + options::QuotedPrefix(*length) + " is not a byte count"};
    return body;
  };
  if (length->empty() ||
      !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return invalid();
  }
  const auto [end, error] =
      std::from_chars(length->data(), length->data() + length->size(), body.length);
  if (error == std::errc::result_out_of_range || body.length > maxBytes) {
    body.refusal =
        Refusal{413, "the request body is larger than " + std::to_string(maxBytes >> 20) + " MiB"};
    return body;
  }
  if (error != std::errc() || end != length->data() + length->size()) return invalid();
  return body;
}

}  // namespace

struct BoundedServer::Connection {
  explicit Connection(int socket) : fd(socket) {}
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd;
  std::string buffer;       // read and not yet handed to the parser
  std::size_t used = 0;     // of buffer, taken by the parser
  Clock::time_point since;  // start of the wait for the current head
  std::size_t requests = 0;
  // Progress of the search for the head's end.
  std::size_t scanned = 0, lineStart = 0, lines = 0, headEnd = 0;

  void startWaiting() {
    buffer.erase(0, used);
    used = scanned = lineStart = lines = headEnd = 0;
    since = Clock::now();
  }
};

// Reads heads without blocking; hands complete ones to the workers.
class BoundedServer::Front {
 public:
  explicit Front(BoundedServer& server) : server_(server), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_ < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    thread_ = std::thread([this] { run(); });
  }
  ~Front() {
    stop();
    ::close(wake_);
  }
  Front(const Front&) = delete;
  Front& operator=(const Front&) = delete;

  void add(std::shared_ptr<Connection> connection) {
    {
      const std::lock_guard lock(mutex_);
      arrived_.push_back(std::move(connection));
    }
    wake();
  }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    wake();
    thread_.join();
  }

 private:
  struct Closing {
    std::shared_ptr<Connection> connection;
    Clock::time_point until;
  };

  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_, &one, sizeof one);
  }

  void run() {
    std::vector<pollfd> polled;
    while (!stopping_) {
      {
        std::deque<std::shared_ptr<Connection>> arrived;
        {
          const std::lock_guard lock(mutex_);
          arrived.swap(arrived_);
        }
        for (auto& connection : arrived) {
          // Bytes that came with the last request may hold the next head.
          if (!connection->buffer.empty() && advance(connection)) continue;
          waiting_.push_back(std::move(connection));
        }
        // Slow clients cannot keep the others out: the oldest wait goes.
        while (waiting_.size() > server_.limits_.waiting) waiting_.pop_front();
      }
      Clock::time_point next = Clock::now() + std::chrono::milliseconds(kPollMilliseconds);
      polled.assign(1, pollfd{wake_, POLLIN, 0});
      for (const auto& connection : waiting_) {
        polled.push_back(pollfd{connection->fd, POLLIN, 0});
        next = std::min(next, connection->since + server_.limits_.headTime);
      }
      for (const Closing& closing : closing_) {
        polled.push_back(pollfd{closing.connection->fd, POLLIN, 0});
        next = std::min(next, closing.until);
      }
      ::poll(polled.data(), polled.size(), PollMilliseconds(next));
      if (polled[0].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
      }
      const auto now = Clock::now();
      // The lingering ones first: the refusals below add to them.
      const std::size_t polledWaiting = waiting_.size();
      std::vector<Closing> lingering;
      for (std::size_t i = 0; i < closing_.size(); ++i) {
        Closing& closing = closing_[i];
        bool done = now >= closing.until;
        if (!done && polled[1 + polledWaiting + i].revents != 0) {
          char sink[4096];
          const ssize_t got = ::recv(closing.connection->fd, sink, sizeof sink, MSG_DONTWAIT);
          done = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (!done) lingering.push_back(std::move(closing));
      }
      closing_.swap(lingering);
      std::deque<std::shared_ptr<Connection>> still;
      for (std::size_t i = 0; i < polledWaiting; ++i) {
        auto& connection = waiting_[i];
        if (polled[1 + i].revents != 0 && advance(connection)) continue;
        if (now >= connection->since + server_.limits_.headTime) {
          if (connection->buffer.empty()) continue;  // idle: closed quietly
          refuse(std::move(connection),
                 {408, "the request's headers did not arrive within " +
                           std::to_string(server_.limits_.headTime.count() / 1000) + " s"});
          continue;
        }
        still.push_back(std::move(connection));
      }
      waiting_.swap(still);
    }
    waiting_.clear();
    closing_.clear();
    const std::lock_guard lock(mutex_);
    arrived_.clear();
  }

  // Reads what the connection has sent and looks for the end of its head.
  // True when the connection has left the wait: handed on, refused or gone.
  bool advance(std::shared_ptr<Connection>& connection) {
    Connection& c = *connection;
    const Limits& limits = server_.limits_;
    for (;;) {
      const bool complete = scan(c);
      // lines counts the request line too.
      if (c.lines > limits.headLines + 1 ||
          (complete ? c.headEnd : c.buffer.size()) > limits.headBytes) {
        refuse(std::move(connection),
               {431, "the request's headers are larger than " +
                         std::to_string(limits.headBytes >> 10) + " KiB or longer than " +
                         std::to_string(limits.headLines) + " lines"});
        return true;
      }
      if (complete) return dispatch(connection);
      const std::size_t room = limits.headBytes + 1 - c.buffer.size();
      const std::size_t old = c.buffer.size();
      c.buffer.resize(old + std::min<std::size_t>(room, 16384));
      const ssize_t got = ::recv(c.fd, c.buffer.data() + old, c.buffer.size() - old, MSG_DONTWAIT);
      c.buffer.resize(old + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
      if (got > 0) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
      connection.reset();  // closed by the client, or broken
      return true;
    }
  }

  // Advances the search for the blank line that ends the head; true once
  // found (headEnd is then the offset of what follows it).
  static bool scan(Connection& c) {
    for (; c.scanned < c.buffer.size(); ++c.scanned) {
      if (c.buffer[c.scanned] != '\n') continue;
      std::string_view line(c.buffer.data() + c.lineStart, c.scanned - c.lineStart);
      if (line.ends_with('\r')) line.remove_suffix(1);
      c.lineStart = c.scanned + 1;
      if (line.empty()) {
        c.headEnd = c.scanned + 1;
        ++c.scanned;
        return true;
      }
      ++c.lines;  // the request line is the first
    }
    return false;
  }

  bool dispatch(std::shared_ptr<Connection>& connection) {
    Connection& c = *connection;
    const std::string_view head(c.buffer.data(), c.headEnd);
    const std::size_t firstLine = head.find('\n') + 1;
    const BodyOf body = BodyOfHead(head.substr(firstLine), server_.limits_.bodyBytes);
    if (body.refusal) {
      refuse(std::move(connection), *body.refusal);
      return true;
    }
    bool slot = false;
    if (body.length > 0) {
      std::size_t readers = server_.bodyReaders_.load();
      do {
        if (readers >= server_.limits_.bodyReaders) {
          refuse(std::move(connection), {503, "too many uploads at once; try again"});
          return true;
        }
      } while (!server_.bodyReaders_.compare_exchange_weak(readers, readers + 1));
      slot = true;
    }
    server_.workers_->enqueue([server = &server_, connection = std::move(connection), slot] {
      server->serveRequest(connection, slot);
    });
    return true;
  }

  // Answers without the library, closes the sending side and drops what the
  // client still sends for a while.
  void refuse(std::shared_ptr<Connection> connection, const Refusal& refusal) {
    const std::string body = "mosset: " + refusal.message + "\n";
    const std::string response =
        "HTTP/1.1 " + std::to_string(refusal.status) + " " + Reason(refusal.status) +
        "\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
        "Connection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t sent =
        ::send(connection->fd, response.data(), response.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(connection->fd, SHUT_WR);
    if (closing_.size() >= server_.limits_.waiting) closing_.erase(closing_.begin());
    closing_.push_back({std::move(connection), Clock::now() + kLingerTime});
  }

  BoundedServer& server_;
  const int wake_;
  std::atomic<bool> stopping_ = false;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Connection>> arrived_;
  // Touched by the front's thread alone.
  std::deque<std::shared_ptr<Connection>> waiting_;
  std::vector<Closing> closing_;
  std::thread thread_;
};

// The library's view of one request: the buffered head (and whatever
// followed it), then the socket, every wait bounded by a deadline and by
// halt().
class BoundedServer::ConnectionStream : public httplib::Stream {
 public:
  ConnectionStream(Connection& connection, const BoundedServer& server)
      : c_(connection), server_(server), bodyDeadline_(Clock::now() + server.limits_.bodyTime) {}

  bool is_readable() const override { return c_.used < c_.buffer.size(); }
  bool is_writable() const override { return !server_.halted_; }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.used < c_.buffer.size()) {
      const std::size_t n = std::min(size, c_.buffer.size() - c_.used);
      std::memcpy(ptr, c_.buffer.data() + c_.used, n);
      c_.used += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      const ssize_t got = ::recv(c_.fd, ptr, size, MSG_DONTWAIT);
      if (got >= 0) return got;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail();
      if (!await(POLLIN, bodyDeadline_)) return fail();
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!writeDeadline_) writeDeadline_ = Clock::now() + server_.limits_.writeTime;
    std::size_t done = 0;
    while (done < size) {
      const ssize_t sent = ::send(c_.fd, ptr + done, size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent > 0) {
        done += static_cast<std::size_t>(sent);
      } else if (sent < 0 && errno == EINTR) {
        continue;
      } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!await(POLLOUT, *writeDeadline_)) return fail();
      } else {
        return fail();
      }
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(::getsockname, ip, port);
  }
  socket_t socket() const override { return c_.fd; }

  bool failed() const { return failed_; }

 private:
  ssize_t fail() {
    failed_ = true;
    return -1;
  }

  bool await(short events, Clock::time_point deadline) const {
    for (;;) {
      if (server_.halted_ || Clock::now() >= deadline) return false;
      pollfd polled{c_.fd, events, 0};
      const int ready = ::poll(&polled, 1, PollMilliseconds(deadline));
      if (ready > 0) return true;  // an error shows in the next recv or send
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  template <typename Call>
  void Address(Call call, std::string& ip, int& port) const {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    ip.clear();
    port = 0;
    if (call(c_.fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (address.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  Connection& c_;
  const BoundedServer& server_;
  const Clock::time_point bodyDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  bool failed_ = false;
};

namespace {

// The accept loop's queue: runs the task at once, which only hands the new
// connection to the front.
class AtOnce : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> task) override { task(); }
  void shutdown() override {}
};

}  // namespace

BoundedServer::BoundedServer(Limits limits) : limits_(limits) {
  new_task_queue = [] { return new AtOnce; };
  set_payload_max_length(limits_.bodyBytes);
}

BoundedServer::~BoundedServer() {
  halt();
  if (front_) front_->stop();
  if (workers_) workers_->shutdown();
}

bool BoundedServer::serve() {
  workers_ = std::make_unique<httplib::ThreadPool>(limits_.workers);
  front_ = std::make_unique<Front>(*this);
  const bool listened = halted_ || listen_after_bind();
  halt();
  front_->stop();
  workers_->shutdown();  // once: the pool's threads are joined here
  workers_.reset();
  front_.reset();
  return listened;
}

void BoundedServer::halt() {
  if (halted_.exchange(true)) return;
  stop();
}

bool BoundedServer::RequestAbandoned() {
  if (tServed.fd < 0) return false;
  if (*tServed.halted) return true;
  pollfd polled{tServed.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&polled, 1, 0) <= 0) return false;
  if ((polled.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) return true;
  char byte = 0;
  return ::recv(tServed.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

bool BoundedServer::process_and_close_socket(socket_t sock) {
  auto connection = std::make_shared<Connection>(sock);
  ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) | O_NONBLOCK);
  connection->startWaiting();
  if (halted_ || !front_) return false;  // closed with the connection
  front_->add(std::move(connection));
  return true;
}

void BoundedServer::serveRequest(std::shared_ptr<Connection> connection, bool holdsBodySlot) {
  bool kept = false;
  {
    ConnectionStream stream(*connection, *this);
    const bool last = ++connection->requests >= limits_.requestsPerConnection || halted_;
    bool closed = false;
    tServed = {connection->fd, &halted_};
    const bool answered = !halted_ && process_request(stream, last, closed, nullptr);
    tServed = {};
    kept = answered && !closed && !last && !stream.failed();
  }
  if (holdsBodySlot) --bodyReaders_;
  if (!kept || halted_) {
    ::shutdown(connection->fd, SHUT_RDWR);
    return;
  }
  connection->startWaiting();
  front_->add(std::move(connection));
}

}  // namespace mosset::preview
