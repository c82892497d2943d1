#pragma once

// What the cameras of a kit read from and share: the registry of capture
// back-ends, the model files with the capture presets read from them, the
// difference reference the sensor cameras share, and the camera kinds
// CameraFactory makes (registered per context, see cameraFactory.h).
//
// The class-wide operations the kit has always had (CameraBackendFactory's,
// CameraBackend::_param_presets, OrvoCamera::diff) work on the process's
// context, CameraContext::kit(). A tool or a test that wants other model
// files or other back-ends makes a context of its own and hands it to the
// cameras it builds; nothing it does reaches the process's context.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/camera/cameraBackend.h"
#include "tavixsdk/orvo/transforms.h"

namespace tavixsdk::orvo {

class CameraFactory;
class CameraKinds;

class TAVIX_EXPORT CameraContext : public std::enable_shared_from_this<CameraContext> {
  struct Private {
    explicit Private() = default;
  };

 public:
  /// A context over the model files in `model_dir` (empty: the kit's model
  /// directory), with the kit's own back-ends registered, an empty preset
  /// table and a shared difference without a reference.
  static std::shared_ptr<CameraContext> make(std::filesystem::path model_dir = {});
  /// The process's context (built on first use).
  static const std::shared_ptr<CameraContext>& kit();

  CameraContext(Private, std::filesystem::path model_dir);
  CameraContext(const CameraContext&) = delete;
  CameraContext& operator=(const CameraContext&) = delete;

  /// Where the back-ends read the model files from.
  const std::filesystem::path& modelDirectory() const { return model_dir_; }

  // -- back-ends --------------------------------------------------------

  /// Stores `creator` under `name`; a second registration under the same
  /// source replaces the first and keeps its place.
  void registerBackend(CameraSource name, BackendCreator creator);

  /// registerBackend with T's constructor.
  template <typename T>
  void registerClass(CameraSource name) {
    registerBackend(name, [](int cam_id, cv::Size img_size, const SensorType& sensor_type) {
      return std::make_unique<T>(cam_id, img_size, sensor_type);
    });
  }

  /// The registered sources in registration order.
  std::vector<CameraSource> list_backends() const;

  /// A new back-end of `api` that reads through this context (or the one
  /// its creator gave it), opened.
  /// \throws std::invalid_argument "Backend CameraSource.<X> is not
  /// registered." (a value of no member is written as its number);
  /// whatever the back-end's construction raises.
  std::unique_ptr<CameraBackend> createBackend(CameraSource api, int cam_id, cv::Size img_size,
                                               const SensorType& sensor_type);

  // -- capture presets ----------------------------------------------------

  /// Stores the presets of model file `model` in `section` ("linux" or
  /// "win"), replacing an earlier entry of that name in its place.
  void storePresets(std::string_view section, const std::string& model, CameraPresets values);
  /// A copy of the preset table.
  PresetTable presetTable() const;
  /// The presets of `model` in `section`, exactly that name; none when no
  /// file of that name has been read.
  std::optional<CameraPresets> presetsFor(std::string_view section, std::string_view model) const;

  // -- the shared difference ----------------------------------------------

  /// The difference transform every sensor camera of this context shares.
  std::shared_ptr<Diff> diff() const { return diff_; }

 private:
  // The camera kinds registered in this context; CameraFactory fills them
  // with the kit's own kinds on first use and owns their use.
  friend class CameraFactory;
  std::once_flag kinds_once_;
  std::shared_ptr<CameraKinds> kinds_;  // set once, under kinds_once_

  const std::filesystem::path model_dir_;
  const std::shared_ptr<Diff> diff_ = std::make_shared<Diff>();

  mutable std::mutex backends_mutex_;  // guards backends_
  std::vector<std::pair<CameraSource, BackendCreator>> backends_;

  mutable std::mutex presets_mutex_;  // guards presets_; back-ends open on several threads
  PresetTable presets_{{"linux", {}}, {"win", {}}};
};

}  // namespace tavixsdk::orvo
