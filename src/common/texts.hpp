#pragma once

#include <string_view>

namespace clocksync {

// Every line the program shows its user, byte for byte as they have always been: scripts and
// screenshots match on them.
inline constexpr std::string_view SuccessLine = "系统时间校准完成!";
inline constexpr std::string_view FailureLine = "校准失败, 请自行解决";
inline constexpr std::string_view Prompt = "按 Enter 关闭窗口";

}  // namespace clocksync
