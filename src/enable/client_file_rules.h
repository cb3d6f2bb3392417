// What the agent client files' editors share: the text of a refusal and the blank-line
// rule. Internal to the enable module.
#pragma once

#include <string>
#include <string_view>

#include "base/text.h"

namespace app_lib::enable {

// "<path> 파일<reason> 수정하지 않았습니다": why a file was left as it was.
inline std::string unchanged_because(const std::string& path, std::string_view reason) {
  return path + " 파일" + std::string(reason) + " 수정하지 않았습니다";
}

inline bool is_blank(std::string_view line) { return base::trim(line).empty(); }

}  // namespace app_lib::enable
