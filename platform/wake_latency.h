#pragma once
// The processors' wake-up latency while a session exchanges with a device. An idle
// processor that sleeps deeply takes tens of microseconds to run the process a byte
// woke, and an answer costs the updater and the device several such wake-ups; a
// request on the power-management quality-of-service interface keeps them shallow
// for as long as it is held, as latency-sensitive Linux programs do.
#include <cstdint>

namespace isp {

class WakeLatency {
 public:
  virtual ~WakeLatency() = default;

  // Asks every processor to wake within targetUs until release(). False when the
  // system does not let this process ask (nothing is then held, and nothing else
  // changes). Holding again replaces the earlier target.
  virtual bool hold(std::int32_t targetUs) = 0;
  virtual void release() = 0;
  virtual bool held() const = 0;
};

// Linux: /dev/cpu_dma_latency, whose request lasts while the descriptor is open
// (root, or a udev rule that opens it to a group).
class CpuDmaLatency final : public WakeLatency {
 public:
  CpuDmaLatency() = default;
  ~CpuDmaLatency() override { release(); }
  CpuDmaLatency(const CpuDmaLatency&) = delete;
  CpuDmaLatency& operator=(const CpuDmaLatency&) = delete;

  bool hold(std::int32_t targetUs) override;
  void release() override;
  bool held() const override { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

}  // namespace isp
