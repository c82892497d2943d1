#pragma once

// Calibration from a remote sensor host, and what turns remote sensors on
// in a process: the remote camera kind of the camera factory and this
// reader behind the configuration manager.

#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInterface/configManager.h"

namespace tavixsdk::orvo {

/// Reads a sensor's calibration from the host's sensor node (service named
/// by the serial number), asking the host's master node
/// (masterServiceName(address)) to launch the sensor when its node does not answer, through a temporary
/// node "TmpNode" (log level WARNING) on `domain_id`.
class TAVIX_EXPORT NodeRemoteCalibration final : public tavixInterface::RemoteCalibration {
 public:
  explicit NodeRemoteCalibration(int domain_id = 0) : domain_id_(domain_id) {}

  /// Takes the peer's calibration over: its sensor type and force factors
  /// (through set_data), the serial number given here, its has_marker, its
  /// whole marker layout and its rectification with the local rectified
  /// size. Prints "Remote sensor <serial> initialized successfully.".
  /// \throws std::runtime_error "Failed to launch sensor <serial>" (no
  /// reply to "launch_sensor"), "Failed to initialize sensor <serial>" (no
  /// configuration by the end of the 15 s wait); what the node's calls and
  /// the take-over throw. Before the take-over nothing changes.
  bool read(tavixInterface::ConfigManager& manager, const std::string& serial_number,
            const std::string& ip_address) override;

 private:
  int domain_id_;
};

/// The name of a sensor host's master node and service for `address`:
/// "master_" + the address with every character DDS refuses in a topic name
/// (anything but ASCII letters, digits and "_") written as "_", so
/// "192.168.1.5" gives "master_192_168_1_5" and a link address
/// "aa:bb:cc:dd:ee:ff" gives "master_aa_bb_cc_dd_ee_ff".
TAVIX_EXPORT std::string masterServiceName(std::string_view address);

/// Registers the remote camera with the camera factory and the remote
/// calibration reader with the configuration manager's installation
/// sources, once per process (later calls do nothing). The pub/sub library
/// runs it when it is loaded; a program linking the kit's archives calls it
/// before it creates its first sensor.
TAVIX_EXPORT void enableRemoteSensors();

}  // namespace tavixsdk::orvo
