#pragma once
// The geometry of a window that takes its height from its content: the height within its monitor's work
// area, with a margin on every side, and the position that keeps it inside. Pure; physical pixels for
// positions and the work area, logical units for heights.

namespace tervia {

struct AdaptiveGeometryInput {
  double content_height = 0;
  double scale_factor = 1;
  double work_area_x = 0;
  double work_area_y = 0;
  double work_area_width = 0;
  double work_area_height = 0;
  double window_x = 0;
  double window_y = 0;
  double outer_width = 0;
  double chrome_height = 0;
};

struct AdaptiveGeometry {
  double x = 0;
  double y = 0;
  double height = 0;
  double max_height = 0;
  bool capped = false;
  bool operator==(const AdaptiveGeometry&) const = default;
};

inline constexpr double kAdaptiveMargin = 24.0;
inline constexpr double kAdaptiveMinHeight = 160.0;
inline constexpr double kAdaptiveCappedSlack = 0.5;

AdaptiveGeometry calculate_adaptive_geometry(const AdaptiveGeometryInput& in);

}  // namespace tervia
