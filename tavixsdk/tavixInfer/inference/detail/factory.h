#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tavixsdk/export.h"
#include "tavixsdk/tavixInfer/inference/inference.h"

namespace tavixsdk::tavixInfer::detail {

/// The suffix of the model store file for a runtime and board (names in
/// lower case): "edb", "tedb", "8redb", "redb", or none.
std::optional<std::string> storeSuffix(std::string_view runtime, std::string_view board);

/// InferBase::create with the directory that holds the stores given
/// (the kit's is PROJ_DIR()/tavixInterface/guiConfig).
std::shared_ptr<InferBase> createEngine(const tavixInterface::ConfigManager& config, bool use_gpu,
                                        const std::filesystem::path& store_dir);

/// How many ONNX Runtime engines the process keeps (OnnxInfer::make's
/// table).
std::size_t onnxEngineCount();

/// How many PyTorch engines the factory keeps, one per store content, size
/// and settings.
std::size_t torchEngineCount();

/// The PyTorch engine's maker. The first call loads the Torch library
/// (LIB_DIR()/libtavixsdk_torch.so, by its absolute path) and calls its
/// registration function, unless a maker is registered already (programs
/// that link the library call that function themselves).
/// \throws std::runtime_error "the PyTorch engine cannot be loaded from
/// <path>: <reason>".
TorchEngineMaker torchEngine();
/// Loads the Torch library at `library` (an absolute path) and calls its
/// registration function tavix_register_torch; returns the maker it
/// entered.
/// \throws std::runtime_error as torchEngine().
TorchEngineMaker loadTorchEngine(const std::filesystem::path& library);

}  // namespace tavixsdk::tavixInfer::detail
