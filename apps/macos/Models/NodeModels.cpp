#include "NodeModels.hpp"

#include "Models/JsonReader.hpp"

namespace mirevo {

Decoded<NodeTestResult> NodeTestResult::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  NodeTestResult out;
  out.id = r.text("id");
  out.latencyMs = r.optInteger("latencyMs");
  out.error = r.optText("error");
  if (r.ok() && !out.latencyMs && !out.error)
    return std::unexpected(DecodeError{QStringLiteral("latencyMs"), QStringLiteral("neither a latency nor an error")});
  return r.finish(std::move(out));
}

Decoded<Selection> Selection::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  Selection out;
  out.autoSelect = r.boolean("auto");
  out.intervalSec = r.integer("intervalSec");
  out.toleranceMs = r.integer("toleranceMs");
  return r.finish(std::move(out));
}

QByteArray Selection::toJson() const {
  return QByteArrayLiteral("{\"auto\":") + (autoSelect ? "true" : "false") +
         ",\"intervalSec\":" + QByteArray::number(intervalSec) + ",\"toleranceMs\":" + QByteArray::number(toleranceMs) +
         "}";
}

Decoded<SubscriptionUsage> SubscriptionUsage::fromJson(const QJsonValue& v) {
  JsonReader r(v);
  SubscriptionUsage out;
  out.id = r.text("id");
  out.upload = r.optInteger("upload");
  out.download = r.optInteger("download");
  out.total = r.optInteger("total");
  out.expire = r.optInteger("expire");
  return r.finish(std::move(out));
}

}  // namespace mirevo
