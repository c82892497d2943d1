#pragma once

// Which network interfaces DDS uses: the Cyclone DDS configuration document
// that names them, written to the kit setting `cyclonedds_config` and
// announced through CYCLONEDDS_URI.
//
// The kit setting `dds_interfaces` (environment TAVIX_DDS_INTERFACES)
// overrides the choice for the whole process: "auto" (or unset) picks the
// usable interfaces as described below; "loopback" writes a document that
// keeps DDS on the loopback interface with multicast off, so nothing runs
// on a real network card.

#include <filesystem>
#include <string>
#include <vector>

#include "tavixsdk/export.h"

namespace tavixsdk::relayon {

/// The path the document is written to: the kit setting `cyclonedds_config`
/// (environment TAVIX_CYCLONEDDS_CONFIG) when set, else "cyclonedds.xml" in
/// the kit's per-user directory ($XDG_RUNTIME_DIR/tavixsdk, else
/// $XDG_CACHE_HOME/tavixsdk or ~/.cache/tavixsdk), which is created with mode
/// 0700. Read anew on every call.
/// \throws std::runtime_error when the per-user directory cannot be made or
/// belongs to someone else.
TAVIX_EXPORT std::filesystem::path CYCLONEDDS_CONFIG();

/// Writes the DDS interface document and points CYCLONEDDS_URI at it, then
/// checks that a participant can be created with it. Call it before any
/// node, participant or other thread exists: it changes the environment.
///
/// In "auto" mode the document names the usable interfaces of
/// get_net_infos() (loopback excluded), or those of `nic_list` among them;
/// requested names that are not available are printed as one line,
/// "指定的网卡在可用网卡中不存在: {'eth9'}", and left out. When the path may
/// not be written (permission), the document goes to a new private file
/// "<temp dir>/tavix-cyclonedds-XXXXXX.xml" instead. When the check fails,
/// CYCLONEDDS_URI is removed again and a warning goes to the kit's log; the
/// call returns normally.
///
/// In "loopback" mode the loopback document is written instead (nic_list is
/// not consulted) and a failed check throws, with CYCLONEDDS_URI left
/// naming the document: a later participant fails rather than use a real
/// card.
/// \throws what get_net_infos throws; utils::OSError for other write
/// failures (CYCLONEDDS_URI unchanged); std::invalid_argument for a
/// `dds_interfaces` value other than auto and loopback; std::runtime_error
/// when the loopback document is rejected.
TAVIX_EXPORT void setup_multi_net_interface(const std::vector<std::string>& nic_list = {});

/// The document naming `names`, byte for byte as setup_multi_net_interface
/// writes it; names are XML-escaped.
TAVIX_EXPORT std::string ddsInterfaceDocument(const std::vector<std::string>& names);

/// The loopback document: interface "lo" only, multicast off, unicast
/// discovery of 127.0.0.1 with automatic participant indices (up to 20 per
/// machine), any domain id, and a socket receive buffer of up to 4 MB so
/// large best-effort samples survive.
TAVIX_EXPORT std::string loopbackDdsDocument();

}  // namespace tavixsdk::relayon
