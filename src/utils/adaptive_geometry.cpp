/*
 * Fits a window to its content in two steps: first the height, limited by what the work area
 * leaves, then the position, which needs that height to know how low the window may start.
 */
#include "utils/adaptive_geometry.hpp"

#include <algorithm>
#include <limits>

namespace tervia {

namespace {
// Centred between the limits when they cross, else `value` clamped into them.
double fit(double value, double low, double high) {
  // std::clamp is undefined for crossed limits, which occur when the window is larger than the
  // space: low 100 and high 40 give 70.
  if (low > high) return low + (high - low) * 0.5;
  return std::clamp(value, low, high);
}
}  // namespace

AdaptiveGeometry calculate_adaptive_geometry(const AdaptiveGeometryInput& in) {
  const double s = std::max(in.scale_factor, std::numeric_limits<double>::epsilon());
  const double m = kAdaptiveMargin * s;

  const double left = in.work_area_x + m;
  const double right = in.work_area_x + in.work_area_width - m - in.outer_width;
  const double x = fit(in.window_x, left, right);

  double max_height = std::max(in.work_area_height - 2 * m, 1.0);
  max_height = std::max(max_height - in.chrome_height, 1.0);
  // Margins and chrome are physical, so they go before the division: work area 1080, scale 2,
  // chrome 60 give (1080 - 96 - 60) / 2 = 462.
  max_height = std::max(max_height / s, 1.0);

  // In a very small work area the minimum yields to the maximum.
  const double min_height = std::min(max_height, kAdaptiveMinHeight);
  const double height = std::min(std::max(in.content_height, min_height), max_height);

  const double outer_height = s * height + in.chrome_height;
  const double top = in.work_area_y + m;
  const double bottom = in.work_area_y + in.work_area_height - m - outer_height;
  const double y = fit(in.window_y, top, bottom);

  return AdaptiveGeometry{x, y, height, max_height, in.content_height > max_height + kAdaptiveCappedSlack};
}

}  // namespace tervia
