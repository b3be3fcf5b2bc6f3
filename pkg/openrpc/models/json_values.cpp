// Any-JSON members of the records as generic values (every number a double).
// Apart from the decoder so that only this file needs the JSON library's
// full header.
#include "pkg/openrpc/models/models.h"

#include <cmath>

#include "pkg/common/json.h"

namespace vorn::openrpc::models {

Json JSONValue(const JSONText& text) {
  if (text.empty()) return nullptr;
  auto parsed = ParseJSON(text);
  if (!parsed) return nullptr;
  auto g = GenericJSON(*parsed);
  return g ? std::move(*g) : Json(nullptr);
}

Result<Json> GenericJSON(const OrderedJson& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: {
      double d = v.get<double>();
      if (!std::isfinite(d))
        return Failf("cannot unmarshal number {} into value of type float64", v.dump());
      return Json(d);
    }
    case nlohmann::json::value_t::array: {
      Json out = Json::array();
      for (const auto& e : v) {
        auto g = GenericJSON(e);
        if (!g) return g;
        out.push_back(std::move(*g));
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      Json out = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto g = GenericJSON(it.value());
        if (!g) return g;
        out[it.key()] = std::move(*g);  // a repeated key: the last one wins
      }
      return out;
    }
    case nlohmann::json::value_t::string:
      return Json(v.get<std::string>());
    case nlohmann::json::value_t::boolean:
      return Json(v.get<bool>());
    default:
      return Json(nullptr);
  }
}

}  // namespace vorn::openrpc::models
