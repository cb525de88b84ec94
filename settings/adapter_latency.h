// A USB serial adapter's latency timer, as sysfs shows it. The common adapters hold the bytes
// they receive until a USB packet's worth (62) has gathered or this timer has run out, so on a
// timer of 16 ms (current kernels' default) nearly every answer of the chip waits that long.
// Read by the daemon after it has asked the driver for low latency (device/port_latency.h) and
// by the configuration check, which give the same advice.
//
// Pure reads of files under a sysfs root that the caller names ("/sys"; tests use a tree of
// their own); safe from any thread.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace duskvale {

// Above this the adapter holds answers long enough to matter (a frame's answer is due within
// a few ms), so the daemon says so.
inline constexpr int kMaxLatencyTimerMs = 2;

struct adapterLatency {
  enum class kind {
    none,        // no timer: a pseudo-terminal, a board's UART, an adapter without one, a
                 // device that has gone
    timer,       // `ms` holds its value
    unreadable,  // the attribute is there but cannot be read or holds no number: `why` says
  };
  kind what = kind::none;
  int ms = 0;
  // The attribute as a person would look for it: <root>/class/tty/ttyUSB0/device/latency_timer.
  std::string attribute;
  std::string why;
};

// The latency timer of the tty with device number `rdev`. The tty is found by its number
// (<root>/dev/char/<major>:<minor>, the tty's entry whatever name or link the port was opened
// by); the timer is the attribute latency_timer of its device, the adapter's USB serial port.
adapterLatency readAdapterLatency(const std::string& sysfsRoot, dev_t rdev);

// What to do about a timer above kMaxLatencyTimerMs, the same words wherever it is said:
// "latency timer 16 ms: answers wait up to that long; write 1 to <attribute> or set it with a
// udev rule (ATTR{latency_timer}="1")".
std::string latencyAdvice(const adapterLatency& timer);

// The configuration check's word on the serial device with device number `rdev`, to follow
// "SERIAL.comport /dev/ttyUSB0: ": nothing for a port without a timer or with one of at most
// kMaxLatencyTimerMs; else the advice, or why the timer cannot be read. Without opening the
// device, so the check cannot know whether the driver will honour the daemon's request: it
// says what the adapter holds now (1 ms while a daemon that was heard runs).
std::optional<std::string> adapterLatencyWarning(dev_t rdev,
                                                 const std::string& sysfsRoot = "/sys");

}  // namespace duskvale
