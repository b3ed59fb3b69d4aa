// A byte pipe between a serial port model of the host board and something outside
// the board: a TCP client, the terminal, a pty, or a test's scripted stream.
//
// The port model is the only user on the board side: it reads the input and writes
// its output from the baton holder (interrupt context or a firmware thread), and is
// told through its listener, in interrupt context, when new input is ready. How the
// bytes are paced on the line (the baud rate) is the port model's business.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace sim {

class SerialLine;

class Endpoint {
 public:
  using Listener = void (*)(void* arg);

  virtual ~Endpoint() = default;

  // The port model that takes this endpoint's input (one at a time; null detaches).
  void attach(Listener listener, void* arg) {
    listener_ = listener;
    listener_arg_ = arg;
  }

  // Takes up to `n` bytes of input; the number taken.
  virtual size_t read(uint8_t* data, size_t n) = 0;
  virtual size_t available() = 0;
  // Bytes the board sent out; an endpoint with nobody on the other side drops them.
  virtual void write(const uint8_t* data, size_t n) = 0;
  // A device that drives the line itself (sim/endpoints/serial_line.h); null for a byte
  // pipe, whose bytes the port model paces.
  virtual SerialLine* line() { return nullptr; }

 protected:
  // Tells the port model that input is ready. Interrupt context.
  void input_ready() {
    if (listener_ != nullptr) listener_(listener_arg_);
  }

 private:
  Listener listener_ = nullptr;
  void* listener_arg_ = nullptr;
};

}  // namespace sim
