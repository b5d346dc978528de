#pragma once
// Paints fresh noise over the whole root window of an X display at a steady pace, on a thread
// of its own: every captured frame differs from the last and no part of it compresses well.
// The noise is made of square cells of one random colour each: single pixels cost an encoder
// the most, cells on its block grid leave it fewer but still unpredictable bits.

#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace halvorn::testing {

class NoisePainter {
 public:
  // `display` empty: $DISPLAY. Paints once per `interval`, in cells of `cell` pixels.
  NoisePainter(const std::string& display, std::chrono::microseconds interval, std::uint32_t cell = 1);
  ~NoisePainter();
  NoisePainter(const NoisePainter&) = delete;
  NoisePainter& operator=(const NoisePainter&) = delete;

  bool ok() const { return screen_ != nullptr; }
  // Whole screens painted so far.
  std::uint64_t painted() const { return painted_; }

 private:
  void run();

  const std::chrono::microseconds interval_;
  const std::uint32_t cell_;
  xcb_connection_t* connection_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  xcb_gcontext_t gc_ = 0;
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> painted_ = 0;
  std::thread thread_;
};

}  // namespace halvorn::testing
