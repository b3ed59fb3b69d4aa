// Endpoints for tests, on simulated time only: a scripted stream that delivers bytes
// at fixed simulated times and records what the board sent with the time of each
// byte, and a loopback that returns every byte sent as input.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <list>
#include <string>
#include <vector>

#include "sim/clock/event_queue.h"
#include "sim/endpoints/endpoint.h"

namespace sim {

class ScriptedStream : public Endpoint {
 public:
  ~ScriptedStream() override;

  // `data` arrives from outside at simulated time `time_us` (now, if earlier). Call
  // from the controller between runs, or from the baton holder.
  void feed_at(uint64_t time_us, const uint8_t* data, size_t n);
  void feed_at(uint64_t time_us, const std::string& text);

  // Everything the board sent, and the simulated time at which each byte left.
  const std::vector<uint8_t>& sent() const { return sent_; }
  const std::vector<uint64_t>& sent_times() const { return sent_times_; }
  std::string sent_text() const { return std::string(sent_.begin(), sent_.end()); }
  void clear_sent();

  size_t read(uint8_t* data, size_t n) override;
  size_t available() override { return arrived_.size(); }
  void write(const uint8_t* data, size_t n) override;

 private:
  struct Chunk {
    ScriptedStream* owner;
    EventId event;
    std::vector<uint8_t> bytes;
  };
  static void deliver(void* chunk);

  std::list<Chunk> scheduled_;
  std::deque<uint8_t> arrived_;
  std::vector<uint8_t> sent_;
  std::vector<uint64_t> sent_times_;
};

class LoopbackEndpoint : public Endpoint {
 public:
  size_t read(uint8_t* data, size_t n) override;
  size_t available() override { return pending_.size(); }
  void write(const uint8_t* data, size_t n) override;

  // Every byte that went round, and the simulated time at which each left the board.
  const std::vector<uint8_t>& looped() const { return looped_; }
  const std::vector<uint64_t>& looped_times() const { return looped_times_; }

 private:
  std::deque<uint8_t> pending_;
  std::vector<uint8_t> looped_;
  std::vector<uint64_t> looped_times_;
};

}  // namespace sim
