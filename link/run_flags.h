#pragma once
#include <cstdint>

namespace isp {

// The flags every wait loop of a run watches. Stop sets the first two and switches
// the countdown off; the loops notice within one tick and unwind.
struct RunFlags {
  std::uint32_t Deadline = 0;  // ms countdown; 0 = off, below 200 = expired
  bool AbortRequested = false;
  bool Cancelled = false;
  std::uint8_t AutoYesCount = 0;  // auto-answers left for "Error - try again ?"
  // A signal (SIGINT, SIGTERM, SIGHUP) arrived while Stop is locked (erase/write): the
  // block in flight completes, then the write ends as failed (result 4, "interrupted").
  bool InterruptRequested = false;
};

}  // namespace isp
