#include "platform/runtime/json_text.h"

namespace pindrel::platform {

nlohmann::json parseJson(std::string_view text, std::size_t maxDepth) {
  using Json = nlohmann::json;
  bool tooDeep = false;
  // The callback sees each array or object start with the depth of its container; refusing the
  // value there keeps the parser from building the levels below it.
  Json::parser_callback_t bound = [&tooDeep, maxDepth](int depth, Json::parse_event_t event,
                                                       Json&) {
    const bool opens =
        event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && static_cast<std::size_t>(depth) >= maxDepth) tooDeep = true;
    return !tooDeep;
  };
  Json parsed = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/false);
  if (tooDeep) return Json(Json::value_t::discarded);
  return parsed;
}

}  // namespace pindrel::platform
