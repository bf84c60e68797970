#include "reports/execution.h"

namespace halyard::reports {

std::string GetReportName(const store::AppRecord& app, const store::Variant& variant) {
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

}  // namespace halyard::reports
