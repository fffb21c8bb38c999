#pragma once
// Keeping the PC and its display awake while a stream runs.

namespace tw {

// While an object lives, the system neither sleeps nor turns the display off.
class StayAwake {
  public:
    StayAwake();
    ~StayAwake();
    StayAwake(const StayAwake&) = delete;
    StayAwake& operator=(const StayAwake&) = delete;
};

}  // namespace tw
