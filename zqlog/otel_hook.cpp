/*
 * Turns each entry that the base logger passes to its hooks into one telemetry record and emits it
 * through the provider's logger. Fire copies time, level and message, converts the fields to
 * attributes and may set an event name. EnableOTelLogging attaches the hook to the core logger, so
 * it serves the whole family of derived loggers.
 */
#include "zqlog/otel_hook.h"

#include <chrono>
#include <string>

#include "util/context.h"
#include "zqlog/logger.h"

namespace halyard::zqlog {

using otel::api::AttrValue;
using otel::api::Severity;

Severity mapLevelToOTel(Level level) {
  switch (level) {
    case Level::Panic:
    case Level::Fatal:
      return Severity::Fatal;
    case Level::Error:
      return Severity::Error;
    case Level::Warn:
      return Severity::Warn;
    case Level::Debug:
      return Severity::Debug;
    case Level::Trace:
      return Severity::Trace;
    default:
      return Severity::Info;
  }
}

AttrValue convertToOTelValue(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::String:
      return AttrValue::String(value.AsString());
    case Value::Kind::Int:
      // Narrower integers (and characters) go by their text, as other
      // widths do.
      if (!value.IsChar() && (value.Bits() == 32 || value.Bits() == 64)) return AttrValue::Int64(value.AsInt());
      // An int16_t of -3 leaves here and becomes the text "-3".
      break;
    case Value::Kind::Float:
      return AttrValue::Float64(value.AsFloat());
    case Value::Kind::Bool:
      return AttrValue::Bool(value.AsBool());
    case Value::Kind::Nil:
      return AttrValue::String("<nil>");
    default:
      break;
  }
  return AttrValue::String(value.String());
}

Status otelHook::Fire(const Entry& entry) {
  otel::api::Record record;
  record.SetTimestamp(entry.time);
  record.SetObservedTimestamp(std::chrono::system_clock::now());
  record.SetSeverity(mapLevelToOTel(entry.level));
  std::string_view word = LevelWord(entry.level);
  // A level without a word still gets a text, while its severity falls back to Info.
  record.SetSeverityText(word.empty() ? std::string("unknown") : std::string(word));
  record.SetBody(AttrValue::String(entry.message));
  if (entry.fields != nullptr && !entry.fields->empty()) {
    std::vector<otel::api::KeyValue> attrs;
    attrs.reserve(entry.fields->size());
    for (const auto& [name, value] : *entry.fields) attrs.push_back({name, convertToOTelValue(value)});
    record.AddAttributes(attrs);
    auto ev = entry.fields->find("event.name");
    // The kind is tested before the text is read, so a number such as 42 under this name stays a
    // plain attribute. A usable name is set in addition to its attribute.
    if (ev != entry.fields->end() && ev->second.kind() == Value::Kind::String && !ev->second.AsString().empty()) {
      record.SetEventName(ev->second.AsString());
    }
  }
  // The record takes no trace context from the call: only the trace fields
  // of an entry from a context form link it to its span.
  logger_->Emit(Context::Background(), record);
  return Ok();
}

std::shared_ptr<otelHook> newOtelHook(otel::api::LoggerProvider& provider) {
  return std::make_shared<otelHook>(provider.GetLogger("halyard/zqlog"));
}

void LoggerImpl::EnableOTelLogging(std::shared_ptr<otel::api::LoggerProvider> provider) {
  // The provider must not be null. Each call adds another hook, so enabling twice emits every
  // entry twice.
  coreLogger_->AddHook(newOtelHook(*provider));
}

}  // namespace halyard::zqlog
