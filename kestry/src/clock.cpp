/*
 * Supplies one shared Clock that reads the system's real wall and monotonic clocks.
 */
#include <kestry/clock.h>

namespace kestry {
namespace {

class RealClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  [[nodiscard]] std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // Built on the first call, once even if threads race; later calls share it.
  static const std::shared_ptr<const Clock> kReal = std::make_shared<const RealClock>();
  return kReal;
}

}  // namespace kestry
