/*
 * Carries out the window commands by reading the arguments, asking the shell for the window's
 * present state and applying only what has to change. The shell reports sizes and positions in
 * physical pixels; dividing by the scale factor gives the logical sizes used for the limits. Both
 * resize commands skip differences within a small tolerance, so rounding alone does not cause
 * another resize. Commands with nothing to report answer with JSON null.
 */
#include "commands/window.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include "services/desktop/window.hpp"
#include "services/hotkey/permission_watch.hpp"
#include "shell/shell.hpp"
#include "utils/adaptive_geometry.hpp"
#include "utils/try.hpp"

namespace tervia::commands {

namespace {

constexpr double kMainMinHeight = 200.0;
// Share of the monitor's full logical height: 2160 physical pixels at scale 2 are 1080 logical,
// which allows 864.
constexpr double kMainMaxShare = 0.8;
constexpr double kMainHeightWithoutMonitor = 800.0;
// In logical pixels; a difference of exactly 1 still counts as equal.
constexpr double kSizeTolerance = 1.0;

// Nearest integer, halves away from zero, saturated to the 32-bit signed range; NaN gives 0.
std::int32_t round_to_i32(double v) {
  // Converting NaN or an out-of-range double to an integer is undefined behaviour, so these cases
  // are settled before the cast.
  if (std::isnan(v)) return 0;
  const double r = std::round(v);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// Never gives 0, so a computed height cannot collapse: 0.4 and negative values give 1, and values
// past the 32-bit range give its maximum. NaN needs its own test because std::max with NaN as
// first argument returns NaN.
std::uint32_t round_to_u32_at_least_1(double v) {
  const double r = std::isnan(v) ? 1.0 : std::max(std::round(v), 1.0);
  if (r >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

// Without a window state the call still succeeds and changes nothing.
CommandResult set_main_pinned(const CommandContext& ctx) {
  const bool pinned = TRY(ctx.args.required<bool>("pinned"));
  if (ctx.state->window_state) ctx.state->window_state->set_pinned(pinned);
  return ojson();
}

// A missing window state reads as not pinned.
CommandResult get_main_pinned(const CommandContext& ctx) {
  return ojson(ctx.state->window_state && ctx.state->window_state->is_pinned());
}

// Changes the height only and passes the present logical width back. On a 1080-pixel monitor at
// scale 1, a request for 900 becomes 864 and one for 50 becomes 200. With 200 logical pixels of
// monitor height the limit is 160, below the usual minimum. A missing main window is no error.
CommandResult resize_main_window(const CommandContext& ctx) {
  const double height = TRY(ctx.args.required<double>("height"));
  auto& shell = ctx.shell;
  if (!shell.window_exists(kMainWindow)) return ojson();
  const shell::PhysicalSize inner = TRY(shell.inner_size(kMainWindow));
  const double scale = TRY(shell.scale_factor(kMainWindow));
  const double logical_width = inner.width / scale;
  const double logical_height = inner.height / scale;

  const std::optional<shell::Monitor> monitor = TRY(shell.current_monitor(kMainWindow));
  double max_height = kMainHeightWithoutMonitor;
  if (monitor) {
    const double monitor_scale = TRY(shell.scale_factor(kMainWindow));
    max_height = monitor->size.height / monitor_scale * kMainMaxShare;
  }
  // Raised to the minimum first, then lowered to the maximum: a small monitor's limit wins.
  const double target = std::min(std::max(height, kMainMinHeight), max_height);
  if (std::abs(logical_height - target) > kSizeTolerance)
    TRY(shell.set_size_logical(kMainWindow, logical_width, target));
  return ojson();
}

// Works on the window that sent the command, and only for the four labels listed. All measurements
// are taken before the first change, so the geometry comes from one consistent starting point; the
// size is then applied before the position.
CommandResult resize_adaptive_window(const CommandContext& ctx) {
  const double content_height = TRY(ctx.args.required<double>("contentHeight"));
  const std::string& label = ctx.window_label;
  if (label != "logs" && label != "about" && label != "history" && label != "permissions")
    return fail("窗口 " + label + " 不允许使用普通窗口自适应逻辑");
  if (!std::isfinite(content_height) || content_height <= 0) return fail(std::string("内容高度必须是正数"));

  auto& shell = ctx.shell;
  const std::optional<shell::Monitor> current = TRY(shell.current_monitor(label));
  const std::optional<shell::Monitor> primary = TRY(shell.primary_monitor());
  // A window that is on no known monitor is fitted to the primary one.
  const std::optional<shell::Monitor> monitor = current ? current : primary;
  if (!monitor) return fail(std::string("无法获取窗口所在显示器的工作区"));

  const double scale = TRY(shell.scale_factor(label));
  const shell::PhysicalSize inner = TRY(shell.inner_size(label));
  const shell::PhysicalSize outer = TRY(shell.outer_size(label));
  const shell::PhysicalPosition position = TRY(shell.outer_position(label));

  // The height of the window frame in physical pixels, held at 0 when the outer height is not the
  // greater one.
  const double chrome = outer.height > inner.height ? static_cast<double>(outer.height - inner.height) : 0.0;
  const AdaptiveGeometry g = calculate_adaptive_geometry(AdaptiveGeometryInput{
      content_height, scale, static_cast<double>(monitor->work_position.x),
      static_cast<double>(monitor->work_position.y), static_cast<double>(monitor->work_size.width),
      static_cast<double>(monitor->work_size.height), static_cast<double>(position.x),
      static_cast<double>(position.y), static_cast<double>(outer.width), chrome});

  if (std::abs(inner.height / scale - g.height) > kSizeTolerance) {
    // Rounds to a whole physical pixel and converts back, so the requested logical height matches
    // a real pixel count: 333.5 at scale 1.5 is 500.25, becomes 500, and is sent as about 333.33.
    const std::uint32_t physical_height = round_to_u32_at_least_1(g.height * scale);
    TRY(shell.set_size_logical(label, inner.width / scale, physical_height / scale));
  }
  const shell::PhysicalPosition target{round_to_i32(g.x), round_to_i32(g.y)};
  // Widened to 64 bits because the difference of two extreme 32-bit positions does not fit in 32.
  const auto moved_by = [](std::int32_t a, std::int32_t b) { return std::abs(static_cast<std::int64_t>(a) - b); };
  if (moved_by(target.x, position.x) > 1 || moved_by(target.y, position.y) > 1) TRY(shell.set_position(label, target));

  // Reports the calculated height before pixel rounding, even when the window was left as it was.
  ojson reply = ojson::object();
  reply["height"] = g.height;
  reply["max_height"] = g.max_height;
  reply["capped"] = g.capped;
  return reply;
}

CommandResult hide_window(const CommandContext& ctx) {
  TRY(ctx.shell.hide(ctx.window_label));
  return ojson();
}

// Shown before it is focused; without a settings window the call succeeds and does nothing.
CommandResult show_settings_window(const CommandContext& ctx) {
  constexpr std::string_view kSettings = "settings";
  if (!ctx.shell.window_exists(kSettings)) return ojson();
  TRY(ctx.shell.show(kSettings));
  TRY(ctx.shell.set_focus(kSettings));
  return ojson();
}

CommandResult show_permissions_window(const CommandContext& ctx) {
  TRY(hotkey::show_permissions_window_for_app(ctx.shell));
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
