// The content mode: how a content item is run or served. The number is what
// is stored and compared; the name is what files, payloads and logs carry.
// The set is closed: 1 to 19 are the modes, 0 is "unknown".
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/errors.h"

namespace halyard::worker::apptypes {

class AppMode {
 public:
  constexpr AppMode() = default;
  constexpr explicit AppMode(int32_t n) : n_(n) {}

  static const AppMode Unknown;
  static const AppMode Brisca;
  static const AppMode XdmBrisca;
  static const AppMode XdmStatic;
  static const AppMode Static;
  static const AppMode API;
  static const AppMode TensorFlowSavedModel;
  static const AppMode JupyterStatic;
  static const AppMode PythonAPI;
  static const AppMode PythonDash;
  static const AppMode PythonStreamlit;
  static const AppMode PythonBokeh;
  static const AppMode PythonFastAPI;
  static const AppMode ScrivelBrisca;
  static const AppMode ScrivelStatic;
  static const AppMode PythonBrisca;
  static const AppMode JupyterVoila;
  static const AppMode PythonGradio;
  static const AppMode Proxied;
  static const AppMode PythonPanel;

  // Stored and sent as its number.
  using underlying_type = int32_t;
  constexpr int32_t Underlying() const { return n_; }
  constexpr int32_t Number() const { return n_; }
  // The text shown to people ("Dash application"); "unknown content type"
  // outside 1 to 19.
  std::string_view Description() const;
  // Same as AppModeToString.
  std::string String() const;

  // Served by long-running worker processes (a member of WorkerAppModes).
  bool IsWorkerApp() const;
  bool IsAPIApp() const;             // 5, 8, 12
  bool IsPipewrightAPI() const;      // 5
  bool IsPythonAPI() const;          // 8, 12
  bool IsPythonApp() const;          // 9, 10, 11, 15, 16, 17, 19: not the APIs
  bool IsBriscaApp() const;          // 1, 2, 13
  bool IsDashApp() const;            // 9
  bool IsStreamlitApp() const;       // 10
  bool IsGradioApp() const;          // 17
  bool IsBokehApp() const;           // 11
  bool IsPanelApp() const;           // 19
  bool IsFastAPIApp() const;         // 12
  bool IsPyBriscaApp() const;        // 15
  bool IsVoilaApp() const;           // 16
  bool IsStaticXdm() const;          // 3
  bool IsStaticJupyter() const;      // 7
  bool IsStaticReport() const;       // 3, 7, 14
  bool IsStaticContent() const;      // 4
  bool IsProxiedContent() const;     // 18
  bool IsTensorFlowModelAPI() const; // 6
  bool IsRContent() const;           // 1, 2, 3, 5
  bool IsPythonContent() const;      // 7-12, 15-17, 19
  bool IsScrivelContent() const;     // 13, 14

  friend constexpr auto operator<=>(AppMode, AppMode) = default;

 private:
  int32_t n_ = 0;
};

inline constexpr AppMode AppMode::Unknown{0};
inline constexpr AppMode AppMode::Brisca{1};
inline constexpr AppMode AppMode::XdmBrisca{2};
inline constexpr AppMode AppMode::XdmStatic{3};
inline constexpr AppMode AppMode::Static{4};
inline constexpr AppMode AppMode::API{5};
inline constexpr AppMode AppMode::TensorFlowSavedModel{6};
inline constexpr AppMode AppMode::JupyterStatic{7};
inline constexpr AppMode AppMode::PythonAPI{8};
inline constexpr AppMode AppMode::PythonDash{9};
inline constexpr AppMode AppMode::PythonStreamlit{10};
inline constexpr AppMode AppMode::PythonBokeh{11};
inline constexpr AppMode AppMode::PythonFastAPI{12};
inline constexpr AppMode AppMode::ScrivelBrisca{13};
inline constexpr AppMode AppMode::ScrivelStatic{14};
inline constexpr AppMode AppMode::PythonBrisca{15};
inline constexpr AppMode AppMode::JupyterVoila{16};
inline constexpr AppMode AppMode::PythonGradio{17};
inline constexpr AppMode AppMode::Proxied{18};
inline constexpr AppMode AppMode::PythonPanel{19};

// The modes served by running processes, in their fixed order. The rendered
// and file modes 3, 4, 7, 14 and the proxied mode 18 are not among them.
inline constexpr std::array<AppMode, 14> WorkerAppModes = {
    AppMode::Brisca,        AppMode::XdmBrisca,     AppMode::API,
    AppMode::TensorFlowSavedModel, AppMode::PythonAPI, AppMode::PythonDash,
    AppMode::PythonStreamlit, AppMode::PythonBokeh, AppMode::PythonFastAPI,
    AppMode::ScrivelBrisca, AppMode::PythonBrisca,  AppMode::JupyterVoila,
    AppMode::PythonGradio,  AppMode::PythonPanel,
};

// A name that is no mode; the message is "Unrecognized app mode: <mode>".
class UnknownAppModeError final : public ErrorDetail {
 public:
  explicit UnknownAppModeError(std::string mode) : mode_(std::move(mode)) {}
  std::string Message() const override;
  const std::string& mode() const { return mode_; }

 private:
  std::string mode_;
};

// The mode of one of the nineteen names, compared byte for byte. Any other
// text, "unknown" and "" included, fails with an UnknownAppModeError (find it
// with errors::As).
[[nodiscard]] Result<AppMode> AppModeFromString(std::string_view name);

// The mode's name; "unknown" for anything but 1 to 19.
std::string AppModeToString(AppMode mode);

}  // namespace halyard::worker::apptypes
