#include "enable/file_io.h"

#include "base/text.h"

namespace app_lib::enable {

std::string join_path(std::string_view base, std::string_view relative) {
  std::string out(base);
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(relative);
  return out;
}

std::string_view trim_end(std::string_view text) {
  const std::string_view trimmed = base::trim(text);
  if (trimmed.empty()) return text.substr(0, 0);
  return text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size());
}

}  // namespace app_lib::enable
