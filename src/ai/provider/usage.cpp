#include "ai/provider/usage.h"

#include <cmath>

namespace tarn::ai {
namespace {


std::optional<int64_t> count(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  const int64_t value = it->get<int64_t>();
  if (value < 0) return std::nullopt;
  return value;
}

const Json& member(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::optional<double> number(const Json& object, const char* key) {
  const Json& v = member(object, key);
  if (!v.is_number()) return std::nullopt;
  const double d = v.get<double>();
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

}  // namespace

Usage usageFromJSON(const Json& usage) {
  Usage out;
  out.input = count(usage, "prompt_tokens");
  out.output = count(usage, "completion_tokens");
  out.total = count(usage, "total_tokens");
  out.cached = count(member(usage, "prompt_tokens_details"), "cached_tokens");
  out.reasoning = count(member(usage, "completion_tokens_details"), "reasoning_tokens");
  return out;
}

OrderedJson usageToJSON(const Usage& usage) {
  OrderedJson out = OrderedJson::object();
  if (usage.input) out["prompt_tokens"] = *usage.input;
  if (usage.output) out["completion_tokens"] = *usage.output;
  if (usage.total) out["total_tokens"] = *usage.total;
  if (usage.cached) out["cached_tokens"] = *usage.cached;
  if (usage.reasoning) out["reasoning_tokens"] = *usage.reasoning;
  return out;
}

std::optional<OrderedJson> inferenceTimings(const Json& raw) {
  if (!raw.is_object()) return std::nullopt;
  OrderedJson out = OrderedJson::object();
  auto rate = [&](const char* countKey, const char* msKey, const char* rateKey) {
    const auto n = count(raw, countKey);
    const auto ms = number(raw, msKey);
    if (n) out[countKey] = *n;
    if (ms) out[msKey] = *ms;
    if (const auto r = number(raw, rateKey)) {
      out[rateKey] = *r;
    } else if (n && ms && *ms > 0) {
      const double derived = double(*n) * 1000.0 / *ms;
      if (std::isfinite(derived)) out[rateKey] = derived;
    }
  };
  if (const auto cached = count(raw, "cache_n")) out["cache_n"] = *cached;
  rate("prompt_n", "prompt_ms", "prompt_per_second");
  rate("predicted_n", "predicted_ms", "predicted_per_second");
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace tarn::ai
