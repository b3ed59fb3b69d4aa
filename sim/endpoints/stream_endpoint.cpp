/*
 * Joins the port model to file descriptors through a thread that waits in poll(). input_ and
 * output_ are the queues between the two sides, guarded by mutex_; read() and write() work on
 * these queues and wake the thread through a pipe when it has something to do. Arriving bytes are
 * announced by deliver(), which is posted to the simulation rather than called from the thread.
 * start() takes either a listening socket, whose peers are served one at a time, or descriptors
 * for input and output.
 */
#include "sim/endpoints/stream_endpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/kernel/host/outside_input.h"

namespace sim {

namespace {
constexpr size_t kChunk = 4096;

// A peer that goes away must not kill the process.
void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}
}  // namespace

StreamEndpoint::StreamEndpoint() {
  ignore_sigpipe();
  // Non-blocking at both ends: wake() cannot stall on a full pipe, and the drain loop in serve()
  // ends when the pipe is empty.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0) wake_pipe_[0] = wake_pipe_[1] = -1;
}

StreamEndpoint::~StreamEndpoint() {
  stop();
  if (wake_pipe_[0] >= 0) close(wake_pipe_[0]);
  if (wake_pipe_[1] >= 0) close(wake_pipe_[1]);
}

void StreamEndpoint::start(int listen_fd, int in_fd, int out_fd) {
  listen_fd_ = listen_fd;
  in_fd_ = in_fd;
  out_fd_ = out_fd;
  thread_ = std::thread([this] { serve(); });
}

void StreamEndpoint::stop() {
  if (!thread_.joinable()) return;
  stopping_ = true;
  wake();
  // Until the thread has ended it can still post a delivery, so the cancel has to come after the
  // join.
  thread_.join();
  if (accepted_) drop_peer();
  kernel::host::cancel_outside_input(this);
}

void StreamEndpoint::wake() {
  const uint8_t b = 0;
  if (wake_pipe_[1] >= 0) (void)!::write(wake_pipe_[1], &b, 1);
}

size_t StreamEndpoint::read(uint8_t* data, size_t n) {
  size_t count = 0;
  bool was_full;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // serve() stops polling for input at kInputLimit, so a read that starts from a full queue has
    // to wake it.
    was_full = input_.size() >= kInputLimit;
    while (count < n && !input_.empty()) {
      data[count++] = input_.front();
      input_.pop_front();
    }
  }
  if (was_full && count > 0) wake();  // the thread may read again
  return count;
}

size_t StreamEndpoint::available() {
  std::lock_guard<std::mutex> lock(mutex_);
  return input_.size();
}

void StreamEndpoint::write(const uint8_t* data, size_t n) {
  if (!connected()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t room = kOutputLimit - output_.size();
    output_.insert(output_.end(), data, data + (n < room ? n : room));
  }
  wake();
}

void StreamEndpoint::deliver(void* p) {
  StreamEndpoint* self = static_cast<StreamEndpoint*>(p);
  // Cleared before the listener runs: bytes that come in while it reads then post a delivery of
  // their own, where clearing afterwards could leave them unannounced.
  self->delivery_pending_ = false;
  self->input_ready();
}

void StreamEndpoint::accept_peer() {
  const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    output_.clear();
  }
  accepted_ = true;
  in_fd_ = fd;
  out_fd_ = fd;
}

void StreamEndpoint::drop_peer() {
  out_fd_ = -1;
  const int fd = in_fd_.exchange(-1);
  // Only accepted sockets are closed here; descriptors handed to start() stay open.
  if (accepted_ && fd >= 0) close(fd);
  accepted_ = false;
  std::lock_guard<std::mutex> lock(mutex_);
  output_.clear();
}

// False when the input has ended.
bool StreamEndpoint::read_input() {
  uint8_t chunk[kChunk];
  const ssize_t got = ::read(in_fd_, chunk, sizeof(chunk));
  if (got < 0) return errno == EAGAIN || errno == EINTR;
  if (got == 0) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    input_.insert(input_.end(), chunk, chunk + got);
  }
  // One delivery covers all chunks queued before it runs.
  if (!delivery_pending_.exchange(true)) kernel::host::post_outside_input(deliver, this);
  return true;
}

// False when the peer has gone.
bool StreamEndpoint::flush_output() {
  std::vector<uint8_t> pending;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The queue is taken out whole so that the system calls below run without the lock.
    pending.swap(output_);
  }
  size_t done = 0;
  while (done < pending.size()) {
    const ssize_t put = ::write(out_fd_, pending.data() + done, pending.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0 && errno == EAGAIN) break;
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  if (done < pending.size()) {  // what the peer could not take yet goes first next time
    std::lock_guard<std::mutex> lock(mutex_);
    // If 60 of 100 bytes went out and 5 more were queued meanwhile, the remaining 40 go ahead of
    // the 5.
    output_.insert(output_.begin(), pending.begin() + static_cast<ptrdiff_t>(done), pending.end());
  }
  return true;
}

void StreamEndpoint::serve() {
  while (!stopping_) {
    bool want_input, want_output;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      want_input = in_fd_ >= 0 && input_.size() < kInputLimit;
      want_output = out_fd_ >= 0 && !output_.empty();
    }
    pollfd fds[4];
    nfds_t count = 0;
    fds[count++] = pollfd{wake_pipe_[0], POLLIN, 0};
    const int in = in_fd_, out = out_fd_;
    if (out < 0 && listen_fd_ >= 0) fds[count++] = pollfd{listen_fd_, POLLIN, 0};
    if (accepted_) {  // one socket both ways; hang-ups show even when nothing is asked
      fds[count++] = pollfd{in, static_cast<short>((want_input ? POLLIN : 0) | (want_output ? POLLOUT : 0)), 0};
    } else {
      if (want_input) fds[count++] = pollfd{in, POLLIN, 0};
      if (want_output) fds[count++] = pollfd{out, POLLOUT, 0};
    }
    if (poll(fds, count, -1) < 0) continue;
    if (fds[0].revents != 0) {
      uint8_t drain[64];
      while (::read(wake_pipe_[0], drain, sizeof(drain)) > 0) {
      }
    }
    bool input_ended = false, peer_gone = false;
    for (nfds_t i = 1; i < count; i++) {
      const short ev = fds[i].revents;
      if (ev == 0) continue;
      if (fds[i].fd == listen_fd_ && out < 0) {
        accept_peer();
        continue;
      }
      // A hang-up on an accepted socket leads to a read even when input_ is full, since that read
      // is what finds the end and gets the peer dropped.
      if (fds[i].fd == in && (want_input || accepted_) && (ev & (POLLIN | POLLHUP | POLLERR)) != 0) {
        input_ended = !read_input();
      }
      if (fds[i].fd == out && want_output && (ev & POLLOUT) != 0 && !input_ended) peer_gone = !flush_output();
    }
    if (accepted_ && (input_ended || peer_gone)) {
      drop_peer();  // back to listening for the next peer
    } else if (input_ended) {
      // If it stayed in the poll set, an ended input would be ready again on every pass and the
      // loop would spin.
      in_fd_ = -1;  // the terminal's input has ended; output goes on
    }
  }
}

}  // namespace sim
