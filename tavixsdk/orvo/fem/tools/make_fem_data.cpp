// Writes the force models' data files into a data tree:
//   tavixInterface/guiConfig/m2-dome.npz, tavixInterface/guiConfig/m2-wedge.npz,
//   orvo/assets/init_gel_depth.npy
// and beside each model the operators its force solve keeps
// (m2-dome.operators, m2-wedge.operators), after every self-check has passed; a failed check writes nothing and ends
// with status 1, which fails the build.
//
//   tavix_make_fem_data <data root> [--corrupt asymmetric|singular]
//
// --corrupt damages the dome's KF before the checks, to show they catch it.

#include <atomic>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <tuple>

#include "tavix_cli.h"
#include "tavixsdk/orvo/fem/detail/heldOperators.h"
#include "tavixsdk/orvo/fem/tools/femDataGen.h"
#include "tavixsdk/utils/npy.h"

namespace fs = std::filesystem;
using namespace tavixsdk::orvo::fem::datagen;
namespace npy = tavixsdk::utils::npy;

int main(int argc, char** argv) {
  namespace cli = tavixsdk::tools::cli;
  cli::Program program(
      "tavix_make_fem_data",
      "Writes the force models' data files into a data tree (tavixInterface/guiConfig/m2-dome.npz and\n"
      "m2-wedge.npz, orvo/assets/init_gel_depth.npy, and beside each model the operators its force solve\n"
      "keeps: m2-dome.operators, m2-wedge.operators) after every self-check has passed; a failed check\n"
      "writes nothing and ends with status 1.");
  fs::path root;
  std::string kind;
  program.add_option("DATA_ROOT", root, "The data tree to write into")->required();
  program.add_option("--corrupt", kind, "Damage the dome's KF before the checks, to show they catch it")
      ->type_name("asymmetric|singular")
      ->check(cli::oneOf({"asymmetric", "singular"}));
  if (const auto status = program.parseArgs(argc, argv)) return *status;
  const Corruption corruption = kind == "asymmetric" ? Corruption::Asymmetric
                                : kind == "singular" ? Corruption::Singular
                                                     : Corruption::None;
  try {
    GelData dome = buildDome();
    corrupt(dome, corruption);
    GelData wedge = buildWedge();
    checkGelData(dome);
    checkGelData(wedge);
    const auto depth = fingerDepth();
    namespace ops = tavixsdk::orvo::fem::detail;
    // The matrices as the library holds them (column-major, converted from
    // the stored rows), so the files' digests match what it reads.
    const ops::SparseMatrix dome_K = dome.KF, wedge_K = wedge.KF;
    ops::BuiltOperators dome_ops, wedge_ops;
    const std::atomic<bool> never{false};
    for (auto [name, K, out] : {std::tuple{&dome.name, &dome_K, &dome_ops}, std::tuple{&wedge.name, &wedge_K, &wedge_ops}}) {
      if (ops::buildOperators(*K, ops::holdableDofs(static_cast<int>(K->rows())), never, *out) != ops::BuildOutcome::Built) {
        throw CheckError(*name + ": the kept operators of KF could not be built: KF is not positive definite");
      }
    }
    fs::create_directories(root / "tavixInterface/guiConfig");
    fs::create_directories(root / "orvo/assets");
    npy::savez_compressed(root / "tavixInterface/guiConfig/m2-dome.npz", toArrays(dome));
    npy::savez_compressed(root / "tavixInterface/guiConfig/m2-wedge.npz", toArrays(wedge));
    npy::save(root / "orvo/assets/init_gel_depth.npy", depth);
    ops::writeOperators(root / "tavixInterface/guiConfig/m2-dome.operators", dome_K,
                        ops::holdableDofs(static_cast<int>(dome_K.rows())), dome_ops);
    ops::writeOperators(root / "tavixInterface/guiConfig/m2-wedge.operators", wedge_K,
                        ops::holdableDofs(static_cast<int>(wedge_K.rows())), wedge_ops);
    std::cout << "FEM data written and checked: " << dome.KF.nonZeros() << " and "
              << wedge.KF.nonZeros() << " stiffness entries\n";
  } catch (const CheckError& e) {
    std::cerr << "FEM data self-check failed: " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {
    std::cerr << "FEM data generation failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
