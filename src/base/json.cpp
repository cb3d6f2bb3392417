#include "base/json.h"

#include <set>
#include <vector>

namespace app_lib::base {

namespace {
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

struct DuplicateMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string to_compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }
std::string to_pretty(const OrderedJson& value) { return value.dump(2, ' ', false, kReplace); }

Result<Json> parse_json(std::string_view text) {
  // One set of member names per open object; a name seen twice in the same object
  // aborts the parse.
  std::vector<std::set<std::string>> open_objects;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        if (!open_objects.empty() && !open_objects.back().insert(name).second) {
          throw DuplicateMember("duplicate field `" + name + "`");
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateMember& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    // The library's message without its internal "[json.exception...] " tag.
    std::string message = e.what();
    if (message.starts_with("[json.exception.")) {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return fail(std::move(message));
  }
}

}  // namespace app_lib::base
