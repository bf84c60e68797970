/*
 * Turns log calls into plain lines: the calls that carry a level meet in handleOutput, which
 * formats and prints, while the fatal and panic forms go straight to stdlog. A logger's fields are
 * fixed at construction, so adding one means copying the map into a new logger.
 */
#include "logger/legacy_logger.h"

#include "util/fmt.h"
#include "util/stdlog.h"
#include "zqlog/preamble.h"

namespace halyard::logger {

LegacyLogger::LegacyLogger(zqlog::Fields preambleFields)
    : zqlog::Logger(&zqlog::internal::admitAll), preambleFields_(std::move(preambleFields)) {}

void LegacyLogger::handleOutput(std::string_view format, std::span<const Value> args) const {
  // The preamble joins the format text, so a percent sign in a field is
  // read by the formatter like the rest of the format.
  const std::string joined = zqlog::FieldsToPreamble(preambleFields_) + std::string(format);
  util::stdlog::Println(VSprintf(joined, args));
}

// The level is dropped here, so a trace and an error with the same text print the same line.
void LegacyLogger::Logv(zqlog::Level, std::string_view format, std::span<const Value> args) {
  handleOutput(format, args);
}

void LegacyLogger::LogvCtx(const Context&, zqlog::Level, std::string_view format, std::span<const Value> args) {
  handleOutput(format, args);
}

void LegacyLogger::Fatalv(std::string_view format, std::span<const Value> args) {
  util::stdlog::Fatal(VSprintf(format, args));
}

void LegacyLogger::FatalValues(std::span<const Value> values) { util::stdlog::Fatal(VSprint(values)); }

void LegacyLogger::Panicv(std::string_view format, std::span<const Value> args) {
  util::stdlog::Fatal(VSprintf(format, args));
}

void LegacyLogger::SetFormatter(const zqlog::OutputFormat&) {}
void LegacyLogger::SetLevel(const zqlog::LogLevel&) {}
void LegacyLogger::SetOutput(std::vector<std::shared_ptr<io::Writer>>) {}

std::shared_ptr<zqlog::Logger> LegacyLogger::WithField(std::string name, Value value) const {
  zqlog::Fields fields = preambleFields_;
  // Overwrites a field of the same name: {a: x, b: 2} with a set to y gives {a: y, b: 2}. A plain
  // insert would keep x.
  fields.insert_or_assign(std::move(name), std::move(value));
  return std::make_shared<LegacyLogger>(std::move(fields));
}

std::shared_ptr<zqlog::Logger> LegacyLogger::WithFields(const zqlog::Fields& given) const {
  zqlog::Fields fields = preambleFields_;
  // Given fields win over held ones, and held names that are not given stay.
  for (const auto& [name, value] : given) fields.insert_or_assign(name, value);
  return std::make_shared<LegacyLogger>(std::move(fields));
}

std::shared_ptr<LegacyLogger> NewLegacyLogger() { return std::make_shared<LegacyLogger>(zqlog::Fields{}); }

}  // namespace halyard::logger
