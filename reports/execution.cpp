/*
 * Turns store records into the values that identify a render: its display name, its source record
 * and its log fields. NewExecutionSource takes the name from GetReportName, so both follow the
 * same fallbacks, while LogFields reads the records directly. Nothing here keeps state between
 * calls.
 */
#include "reports/execution.h"

namespace halyard::reports {

std::string GetReportName(const store::AppRecord& app, const store::Variant& variant) {
  // A title that is null and one that is valid but empty both fall through to the name.
  std::string name = app.Title.Valid && !app.Title.String.empty() ? app.Title.String
                     : !app.Name.empty()                         ? app.Name
                                                                 : "Untitled";
  if (variant.IsDefault) return name;
  return name + " (" + variant.Name + ")";
}

ExecutionSource NewExecutionSource(const store::AppRecord& app, const store::Variant& variant,
                                   const store::BundleRecord& bundle) {
  ExecutionSource s;
  s.Name = GetReportName(app, variant);
  s.AppId = app.Id;
  s.AppGuid = app.Guid.String();
  s.BundleId = bundle.Id;
  s.VariantId = variant.Id;
  s.AppMode = app.AppMode;
  return s;
}

zqlog::Fields LogFields(const store::AppRecord& app, const store::Variant& variant,
                        store::storetypes::BundleId bundleId) {
  zqlog::Fields f{{"content_id", Value(app.Id)},
                  {"content_guid", Value(app.Guid.String())},
                  {"bundle_id", Value(bundleId.Int64())},
                  {"variant_id", Value(variant.Id.Int64())},
                  {"variant_key", Value(variant.Key.String())}};
  if (app.AppMode != worker::apptypes::AppMode::Unknown) f["mode"] = Value(app.AppMode.String());
  return f;
}

std::string ExecutionStageString(ExecutionStage stage) {
  switch (stage) {
    case ExecutionStage::kRestore:
      return "restore";
    case ExecutionStage::kRender:
      return "render";
    // Also catches integers cast to the enum that match no enumerator, such as 9.
    default:
      return "unknown";
  }
}

}  // namespace halyard::reports
