#include "commands/window.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "services/hotkey/permission_watch.hpp"
#include "shell/shell.hpp"
#include "utils/adaptive_geometry.hpp"
#include "utils/window.hpp"

namespace tervia::commands {

namespace {

constexpr double kMainMinHeight = 200.0;
constexpr double kMainMaxShare = 0.8;
constexpr double kMainHeightWithoutMonitor = 800.0;
constexpr double kSizeTolerance = 1.0;

// Nearest integer, halves away from zero, saturated to the 32-bit signed range; NaN gives 0.
std::int32_t round_to_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::uint32_t round_to_u32_at_least_1(double v) {
  const double r = std::isnan(v) ? 1.0 : std::max(std::round(v), 1.0);
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

CommandResult set_main_pinned(const CommandContext& ctx) {
  auto pinned = ctx.args.required<bool>("pinned");
  if (!pinned) return fail(pinned.error());
  if (ctx.state->window_state) ctx.state->window_state->set_pinned(*pinned);
  return ojson();
}

CommandResult get_main_pinned(const CommandContext& ctx) {
  return ojson(ctx.state->window_state && ctx.state->window_state->is_pinned());
}

CommandResult resize_main_window(const CommandContext& ctx) {
  auto height = ctx.args.required<double>("height");
  if (!height) return fail(height.error());
  auto& shell = ctx.shell;
  if (!shell.window_exists(kMainWindow)) return ojson();
  auto inner = shell.inner_size(kMainWindow);
  if (!inner) return fail(inner.error());
  auto scale = shell.scale_factor(kMainWindow);
  if (!scale) return fail(scale.error());
  const double logical_width = inner->width / *scale;
  const double logical_height = inner->height / *scale;

  auto monitor = shell.current_monitor(kMainWindow);
  if (!monitor) return fail(monitor.error());
  double max_height = kMainHeightWithoutMonitor;
  if (*monitor) {
    auto monitor_scale = shell.scale_factor(kMainWindow);
    if (!monitor_scale) return fail(monitor_scale.error());
    max_height = (*monitor)->size.height / *monitor_scale * kMainMaxShare;
  }
  // Raised to the minimum first, then lowered to the maximum: a small monitor's limit wins.
  const double target = std::min(std::max(*height, kMainMinHeight), max_height);
  if (std::abs(logical_height - target) > kSizeTolerance) {
    if (auto resized = shell.set_size_logical(kMainWindow, logical_width, target); !resized)
      return fail(resized.error());
  }
  return ojson();
}

CommandResult resize_adaptive_window(const CommandContext& ctx) {
  auto content_height = ctx.args.required<double>("contentHeight");
  if (!content_height) return fail(content_height.error());
  const std::string& label = ctx.window_label;
  if (label != "logs" && label != "about" && label != "history" && label != "permissions")
    return fail("窗口 " + label + " 不允许使用普通窗口自适应逻辑");
  if (!std::isfinite(*content_height) || *content_height <= 0) return fail(std::string("内容高度必须是正数"));

  auto& shell = ctx.shell;
  auto current = shell.current_monitor(label);
  if (!current) return fail(current.error());
  auto primary = shell.primary_monitor();
  if (!primary) return fail(primary.error());
  const std::optional<shell::Monitor> monitor = *current ? *current : *primary;
  if (!monitor) return fail(std::string("无法获取窗口所在显示器的工作区"));

  auto scale = shell.scale_factor(label);
  if (!scale) return fail(scale.error());
  auto inner = shell.inner_size(label);
  if (!inner) return fail(inner.error());
  auto outer = shell.outer_size(label);
  if (!outer) return fail(outer.error());
  auto position = shell.outer_position(label);
  if (!position) return fail(position.error());

  const double chrome = outer->height > inner->height ? static_cast<double>(outer->height - inner->height) : 0.0;
  const AdaptiveGeometry g = calculate_adaptive_geometry(AdaptiveGeometryInput{
      *content_height, *scale, static_cast<double>(monitor->work_position.x),
      static_cast<double>(monitor->work_position.y), static_cast<double>(monitor->work_size.width),
      static_cast<double>(monitor->work_size.height), static_cast<double>(position->x),
      static_cast<double>(position->y), static_cast<double>(outer->width), chrome});

  if (std::abs(inner->height / *scale - g.height) > kSizeTolerance) {
    const std::uint32_t physical_height = round_to_u32_at_least_1(g.height * *scale);
    if (auto resized = shell.set_size_logical(label, inner->width / *scale, physical_height / *scale); !resized)
      return fail(resized.error());
  }
  const shell::PhysicalPosition target{round_to_i32(g.x), round_to_i32(g.y)};
  const auto moved_by = [](std::int32_t a, std::int32_t b) { return std::abs(static_cast<std::int64_t>(a) - b); };
  if (moved_by(target.x, position->x) > 1 || moved_by(target.y, position->y) > 1) {
    if (auto moved = shell.set_position(label, target); !moved) return fail(moved.error());
  }

  ojson reply = ojson::object();
  reply["height"] = g.height;
  reply["max_height"] = g.max_height;
  reply["capped"] = g.capped;
  return reply;
}

CommandResult hide_window(const CommandContext& ctx) {
  if (auto hidden = ctx.shell.hide(ctx.window_label); !hidden) return fail(hidden.error());
  return ojson();
}

CommandResult show_settings_window(const CommandContext& ctx) {
  constexpr std::string_view kSettings = "settings";
  if (!ctx.shell.window_exists(kSettings)) return ojson();
  if (auto shown = ctx.shell.show(kSettings); !shown) return fail(shown.error());
  if (auto focused = ctx.shell.set_focus(kSettings); !focused) return fail(focused.error());
  return ojson();
}

CommandResult show_permissions_window(const CommandContext& ctx) {
  if (auto shown = hotkey::show_permissions_window_for_app(ctx.shell); !shown) return fail(shown.error());
  return ojson();
}

}  // namespace

void register_window_commands(CommandRegistry& registry) {
  registry.add("set_main_pinned", set_main_pinned);
  registry.add("get_main_pinned", get_main_pinned);
  registry.add("resize_main_window", resize_main_window);
  registry.add("resize_adaptive_window", resize_adaptive_window);
  registry.add("hide_window", hide_window);
  registry.add("show_settings_window", show_settings_window);
  registry.add("show_permissions_window", show_permissions_window);
}

}  // namespace tervia::commands
