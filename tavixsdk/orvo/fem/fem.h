#pragma once

// The finite-element force models of the sensors' gels: the constrained
// solve, the gel model with its per-frame displacement, flow and force
// operations, the dome, wedge and finger-tip models, and the factory that
// picks one by sensor type.
//
// Frames and units: 3D positions, displacements and lever arms in mm in the
// frame of the model's data; pixel positions (u, v) in the marker grid's
// frame of grid_coord_size (width, height). Arrays follow the kit's layout:
// an R x C x 3 array is an R x C Mat with three channels.

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "tavixsdk/export.h"
#include "tavixsdk/orvo/fem/simpleCSR.h"
#include "tavixsdk/orvo/pixelScale.h"
#include "tavixsdk/utils/value.h"
#include "tavixsdk/vistane/functions/grid_interpolator.h"

namespace tavixsdk::tavixInterface {
class SensorType;
}

namespace tavixsdk::orvo::fem {

/// (layers, rows, columns) of the node grid; layer 0 is the top surface.
struct MeshShape {
  int layers = 3;
  int rows = 35;
  int cols = 20;
  friend bool operator==(const MeshShape&, const MeshShape&) = default;
};

/// Millimetres per pixel along u and along v.
using MmPerPix = cv::Vec2d;

/// Nodal forces for prescribed displacements of some nodes, solved exactly
/// (to rounding) with operators of the stiffness kept between calls: the
/// stiffness never changes, only the held nodes do, and a call costs the
/// same whatever was held before.
///
/// Any held set is solved through operators of the stiffness kept once per
/// process for each distinct stiffness, shared by every solver of an equal
/// matrix. Two are dense, on the degrees of freedom that may be held (d = 3
/// * (N / 3) of them): their compliance T (the stiffness's inverse
/// restricted to them) and their condensed stiffness S = T^-1, d (d + 1)
/// doubles together (35.3 MB for the dome), used only within
/// `operator_budget` bytes. A set of at most 150 nodes costs one dense
/// factorisation of T restricted to its 3|C| rows, one that leaves at most
/// 80 holdable nodes free one of S restricted to their d - 3|C| rows (and a
/// pass over S). Any other one is solved
/// through a sparse factorisation of the stiffness analysed once, in which
/// only what the held nodes change is made again (10 to 20 million
/// operations for the dome, about 1.5 ms on one core, where a dense block
/// of 900 rows costs 240 million; it takes 12.3 MB for the dome). A solve
/// works in a work space kept with the operators, shared by every solver of
/// the matrix: one for each solve made at the same time as others (7.6 MB
/// for the dome), grown to what any set needs and brought in when the
/// operators are ready, so no solve allocates or first touches memory; a
/// solver keeps none of its own.
/// T, S and the sparse factorisation are read from `operators_file` (made
/// at build time beside the model's data file, mapped read-only, checked to
/// be this stiffness's, every index of the factorisation checked before
/// use), so the first set after construction costs what a later one does;
/// without a usable file T and S are built on a background thread started
/// by the constructor (about half a second of one core for the dome), and a
/// solve made before then waits for them (wait_prepared waits at once), so
/// the forces of one input never depend on timing but in their last digits.
/// Without the file's factorisation (a file of the older layout, or one
/// whose factorisation fails its checks) it is made on that thread too (20
/// to 40 ms), at idle priority when T and S are mapped; a set that needs it
/// earlier goes through the dense block of T or S for the first 200 ms
/// after they are ready (10 to 20 ms for the dome's largest) and makes it
/// itself after that. Without them
/// (over budget, or a stiffness that is not positive definite) the
/// constrained matrix is refactored over the stiffness's pattern analysed
/// once; a set of at least half the nodes that may be held factors the free
/// block alone, which is then small.
/// Kf_init is read at construction: edits made to it later are not seen.
/// Not thread-safe; the gel model calls it under its lock.
class TAVIX_EXPORT FemSolver {
 public:
  /// The kept operators' default memory budget.
  static constexpr std::size_t kOperatorBudgetBytes = std::size_t{64} << 20;

  /// Owns both matrices and takes the kept operators (when they fit
  /// `operator_budget` bytes; 0 never keeps them) from `operators_file`, or
  /// starts building them when it is empty, missing, damaged or made for
  /// another stiffness (a file given but not used is named in a runtime
  /// warning with the reason). `limits` overrides the
  /// machine's limits of the iterative solve (SimpleCSR::solve), which the
  /// force solve no longer uses; they stay readable through limits().
  /// \throws std::invalid_argument when Kf is not square or has fewer than 3
  /// rows.
  FemSolver(SimpleCSR Mf, SimpleCSR Kf, std::optional<CgLimits> limits = std::nullopt,
            std::size_t operator_budget = kOperatorBudgetBytes,
            const std::filesystem::path& operators_file = {});

  /// Both matrices of one model, never edited, with the stiffness in the
  /// column form the direct solves read: made once and shared by every
  /// solver made from them (every sensor of one model), so a further solver
  /// copies and converts nothing.
  struct SharedMatrices;
  /// Takes both matrices and makes the stiffness's column form.
  /// \throws std::invalid_argument as the constructor.
  static std::shared_ptr<const SharedMatrices> share(SimpleCSR Mf, SimpleCSR Kf);
  /// A solver over shared matrices, as the constructor above; its Kf_init
  /// is copied only when first asked for as editable.
  explicit FemSolver(std::shared_ptr<const SharedMatrices> matrices, std::optional<CgLimits> limits = std::nullopt,
                     std::size_t operator_budget = kOperatorBudgetBytes,
                     const std::filesystem::path& operators_file = {});
  ~FemSolver();
  FemSolver(const FemSolver&) = delete;
  FemSolver& operator=(const FemSolver&) = delete;

  /// Waits at most `limit` for the kept operators T and S, then makes the
  /// sparse factorisation on the calling thread unless it is ready (20 to
  /// 40 ms); true when all are ready, false when T and S are not yet or
  /// there are none (over budget, or a stiffness that is not positive
  /// definite). A caller that wants its first solve as fast as the others (a
  /// control loop started at once) waits here after construction.
  bool wait_prepared(std::chrono::duration<double> limit = std::chrono::seconds(60)) const;

  /// The N x 3 nodal forces (64-bit) of the gel with the nodes of
  /// `constrain_idx` (strictly ascending) held at their rows of `node_disp`
  /// (3N values in node order, any shape) and every other node free of
  /// load: Kf_init x with x the exact solution. With `update_Kf` the
  /// constrained matrix Kf() is rebuilt for `constrain_idx` first; the
  /// solve itself does not read it.
  /// \throws std::invalid_argument for a node_disp of another size or
  /// unordered indices; std::out_of_range for a node whose degrees of freedom
  /// lie beyond the first N rows; std::logic_error without a constrained
  /// matrix (no update ever made); std::runtime_error "The force solve
  /// failed: the stiffness matrix is not positive definite" when a
  /// factorisation fails.
  cv::Mat solve_force(std::span<const int> constrain_idx, const cv::Mat& node_disp,
                      bool update_Kf = false);

  /// Rebuilds Kf: a copy of Kf_init whose rows of the constrained nodes are
  /// identity rows (one row range cleared per run of consecutive nodes).
  /// The indices are checked first; on failure the previous Kf stays.
  void setup_Kf(std::span<const int> constrain_idx);

  /// Editable: the solver's own copy, made on the first such call (a shared
  /// matrix is never edited). Read-only: that copy once made, else shared.
  SimpleCSR& Kf_init();
  const SimpleCSR& Kf_init() const;
  /// The constrained matrix of the last update (built from Kf_init when
  /// first read after it); null before the first update.
  const SimpleCSR* Kf() const;
  const SimpleCSR& Mf() const;
  int node_num() const { return node_num_; }
  const CgLimits& limits() const { return limits_; }

  const double alpha = 0.01;
  const double beta = 0.06;

 private:
  struct Direct;  // the kept operators
  void checkIndices(std::span<const int> constrain_idx) const;

  std::unique_ptr<Direct> direct_;
  std::shared_ptr<const SharedMatrices> matrices_;
  std::optional<SimpleCSR> own_Kf_init_;  // once editable Kf_init() was asked for
  mutable std::optional<SimpleCSR> Kf_;  // of kf_idx_ unless kf_stale_
  std::vector<int> kf_idx_;  // the constrained nodes of the last update
  bool kf_updated_ = false;
  mutable bool kf_stale_ = false;
  int node_num_ = 0;
  CgLimits limits_;
};

namespace detail {
struct FemFileContents;
}  // namespace detail

/// What read_data returns, in the Part's order.
struct FemFileArrays {
  cv::Mat node_xyz;               ///< n x 3, 64-bit floats
  cv::Mat c3d8_elements;          ///< e x 8, 32-bit integers
  std::vector<int> top_nodes;     ///< rows * cols node indices
  utils::NDArray top_global_faces;  ///< as stored
  cv::Mat top_local_faces;        ///< 2q x 3, 32-bit integers
};

/// The finite-element model of one sensor's gel. Built only through the
/// factories (create, and each class's make), which construct in two
/// phases so the sensor model's own top-node frame is used.
///
/// Thread safety: after construction the model may be called from several
/// threads; one mutex guards the reference displacement (checked and taken
/// in one step), the contact set and the solver's constrained matrix.
/// get_marker_flow keeps no state. FingerFemModel::get_mesh_data replaces
/// the top-surface arrays and must not run while others read them.
class TAVIX_EXPORT FemModel {
 public:
  using SolverForceFunc = std::function<cv::Mat(std::span<const int>, const cv::Mat&, bool)>;

  virtual ~FemModel();
  FemModel(const FemModel&) = delete;
  FemModel& operator=(const FemModel&) = delete;

  /// The model of a sensor type: "Orvo" and "OrvoB" the dome model on
  /// PROJ_DIR()/tavixInterface/guiConfig/m2-dome.npz, "Quillon" the wedge
  /// model on .../m2-wedge.npz, any name containing "Finger" the finger-tip
  /// model on PROJ_DIR()/orvo/assets/init_gel_depth.npy; each with its
  /// class's defaults. `grid_init`: marker rows x columns of (u, v) rest
  /// positions (two channels, or rows x columns x 2), an axis-aligned
  /// lattice ascending both ways.
  /// \throws std::invalid_argument "Not supported sensor type: <name>", and
  /// the constructors' errors unchanged.
  static std::unique_ptr<FemModel> create(const tavixInterface::SensorType& sensor_type,
                                          const cv::Mat& grid_init, cv::Size grid_coord_size);
  static std::unique_ptr<FemModel> create(std::string_view sensor_type_name, const cv::Mat& grid_init,
                                          cv::Size grid_coord_size);

  /// A plain model; it reads the data file and then fails, since only the
  /// sensor models define the top-node frame.
  /// \throws std::logic_error (empty text) after reading the file.
  static std::unique_ptr<FemModel> make(const std::filesystem::path& fem_path, const cv::Mat& grid_init,
                                        cv::Size grid_coord_size, MeshShape mesh_shape = {},
                                        MmPerPix mm_per_pix_uv = {19.4 / 400, 17.6 / 400});

  /// Sets top_u_axis and top_v_axis; sensor-specific.
  /// \throws std::logic_error with no text in this class.
  virtual void init_top_node_coord_system();
  /// The top-node normal, u and v axes interpolated at the markers.
  void init_marker_coord_system();
  /// mesh_uv_init and the two interpolators.
  /// \throws std::invalid_argument when marker_uv_init is not an
  /// axis-aligned lattice ascending along rows and down columns.
  void init_interp();
  /// Reads the data file at `fem_path`, sets the solver and returns the mesh
  /// arrays. Every array is checked before it is used.
  /// \throws utils::OSError when the file cannot be read;
  /// std::out_of_range "<key> is not a file in the archive";
  /// std::invalid_argument for arrays of the wrong kind, shape or range;
  /// std::out_of_range for top_vert_indices of fewer than four columns.
  FemFileArrays read_data(const std::filesystem::path& fem_path);
  /// Each element's surface as 12 triangles of global node indices, outward
  /// for the corner order of the data files: e x 12 Mat of 3-channel 32-bit
  /// integers.
  /// \throws std::logic_error for a model without elements.
  cv::Mat c3d8_faces() const;

  /// Per top node (u, v, n): the u and v displacement in mm and the depth
  /// sampled at the node's current position; R x C x 3 64-bit. Sets
  /// contact_idx. `marker_grid`: m_r * m_c (u, v) pixel positions in any
  /// shape; `depth`: a 2-D map in mm, negative where pressed.
  /// \throws std::invalid_argument for a grid of another size or a depth
  /// that is not a 2-D one-channel map.
  cv::Mat _get_mesh_disp_uvn(const cv::Mat& marker_grid, const cv::Mat& depth);
  /// (mesh_disp_xyz, disp_norm), each R x C x 3 64-bit, relative to the
  /// reference displacement, which the first call takes.
  std::pair<cv::Mat, cv::Mat> get_mesh_flow(const cv::Mat& marker_grid, const cv::Mat& depth);
  /// Solved nodal forces of the top nodes (R x C x 3) with the nodes of the
  /// last contact set held at `mesh_disp`. Deprecated: warns first.
  /// \throws std::logic_error for a model without a solver, and the
  /// solver's errors.
  cv::Mat get_mesh_force(const cv::Mat& mesh_disp,
                         const std::source_location& caller = std::source_location::current());
  /// Marker displacements, m_r x m_c x 3 64-bit, from the rest grid and zero
  /// depth; no reference, no state.
  cv::Mat get_marker_flow(const cv::Mat& marker_grid, const cv::Mat& depth) const;
  /// (force_3d, force_norm), each R x C x 3 64-bit, weighted by the three
  /// calibration factors `scale` (u, v, n).
  /// \throws std::invalid_argument for fewer than three factors (after the
  /// reference step).
  std::pair<cv::Mat, cv::Mat> get_approx_force(const cv::Mat& marker_grid, const cv::Mat& depth,
                                               std::span<const double> scale);
  /// The six-value resultant [Fx, Fy, Fz, Tx, Ty, Tz] of R x C forces.
  /// \throws std::logic_error "get_force_resultant is not implemented yet" in
  /// this class.
  virtual cv::Vec6d get_force_resultant(const cv::Mat& force) const;

  /// Forgets the reference displacement, so the next flow or force call
  /// takes a new one (the sensor's reference reset).
  void reset_disp_init();
  /// The reference displacement, if taken (a copy).
  std::optional<cv::Mat> disp_init() const;
  /// The contact set of the last evaluation (a copy).
  std::vector<int> contact_idx() const;

  const MeshShape& mesh_shape() const { return mesh_shape_; }
  MmPerPix mm_per_pix_uv() const { return mm_per_pix_uv_; }
  /// The solver's solve_force; empty for a model without a solver. It calls
  /// the solver directly, outside the model's lock.
  const SolverForceFunc& solver_force_func() const { return solver_force_func_; }
  const cv::Mat& node_xyz() const { return node_xyz_; }
  const cv::Mat& c3d8_elements() const { return c3d8_elements_; }
  const cv::Mat& top_xyz() const { return top_xyz_; }
  const cv::Mat& top_local_faces() const { return top_local_faces_; }
  const utils::NDArray& top_global_faces() const { return top_global_faces_; }
  const cv::Mat& top_normal_axis() const { return top_normal_axis_; }
  const cv::Mat& top_u_axis() const { return top_u_axis_; }
  const cv::Mat& top_v_axis() const { return top_v_axis_; }
  int marker_nrow() const { return marker_nrow_; }
  int marker_ncol() const { return marker_ncol_; }
  int width_pix() const { return width_pix_; }
  int height_pix() const { return height_pix_; }
  const cv::Mat& marker_uv_init() const { return marker_uv_init_; }
  const cv::Mat& mesh_uv_init() const { return mesh_uv_init_; }
  const std::optional<vistane::GridInterpolator>& interp_mesh_to_marker() const {
    return interp_mesh_to_marker_;
  }
  const std::optional<vistane::GridInterpolator>& interp_marker_to_mesh() const {
    return interp_marker_to_mesh_;
  }
  const cv::Mat& marker_normal_axis() const { return marker_normal_axis_; }
  const cv::Mat& marker_u_axis() const { return marker_u_axis_; }
  const cv::Mat& marker_v_axis() const { return marker_v_axis_; }
  const cv::Mat& marker_xyz_init() const { return marker_xyz_init_; }

 protected:
  /// Does nothing: for models that build their top surface themselves.
  FemModel() = default;
  /// Steps 1 to 8: reads the data file and builds the top surface.
  FemModel(const std::filesystem::path& fem_path, MeshShape mesh_shape, MmPerPix mm_per_pix_uv);
  /// Runs the sensor's top-node frame and the marker steps; the factories
  /// call it once the object is complete.
  void finishConstruction(const cv::Mat& grid_init, cv::Size grid_coord_size);
  /// The marker steps alone (grid frame, rest grid, interpolators, marker
  /// frames and rest positions).
  void setUpMarkers(const cv::Mat& grid_init, cv::Size grid_coord_size);
  /// The resultant about `centre` with the torque scaled by 0.3.
  cv::Vec6d resultantAbout(const cv::Mat& force, const cv::Vec3d& centre) const;

  template <typename Model, typename... Args>
  static std::unique_ptr<Model> twoPhase(const cv::Mat& grid_init, cv::Size grid_coord_size,
                                         Args&&... args) {
    std::unique_ptr<Model> m(new Model(std::forward<Args>(args)...));
    m->finishConstruction(grid_init, grid_coord_size);
    return m;
  }

  MeshShape mesh_shape_;
  MmPerPix mm_per_pix_uv_{19.4 / 400, 17.6 / 400};
  cv::Mat node_xyz_;
  cv::Mat c3d8_elements_;
  cv::Mat top_xyz_;
  cv::Mat top_local_faces_;
  utils::NDArray top_global_faces_;
  cv::Mat top_normal_axis_;
  cv::Mat top_u_axis_;
  cv::Mat top_v_axis_;
  int marker_nrow_ = 0;
  int marker_ncol_ = 0;
  int width_pix_ = 0;
  int height_pix_ = 0;
  cv::Mat marker_uv_init_;
  cv::Mat mesh_uv_init_;
  std::optional<vistane::GridInterpolator> interp_mesh_to_marker_;
  std::optional<vistane::GridInterpolator> interp_marker_to_mesh_;
  cv::Mat marker_normal_axis_;
  cv::Mat marker_u_axis_;
  cv::Mat marker_v_axis_;
  cv::Mat marker_xyz_init_;

 private:
  cv::Mat meshDispUvn(const cv::Mat& marker_grid, const cv::Mat& depth);  // state_mutex_ held
  cv::Mat referenceStep(const cv::Mat& marker_grid, const cv::Mat& depth);  // state_mutex_ held

  mutable std::mutex state_mutex_;
  std::optional<cv::Mat> disp_init_;  // guarded by state_mutex_
  std::vector<int> contact_idx_;      // guarded by state_mutex_
  std::unique_ptr<FemSolver> solver_;  // its Kf guarded by state_mutex_
  SolverForceFunc solver_force_func_;  // calls solver_; set by read_data
  // What read_data read, shared with every model of the same file while any
  // of them lives (the model works on copies of its own).
  std::shared_ptr<const detail::FemFileContents> file_contents_;
};

/// The dome sensor's model (sensor types "Orvo" and "OrvoB").
class TAVIX_EXPORT OrvoFemModel : public FemModel {
 public:
  static std::unique_ptr<OrvoFemModel> make(const std::filesystem::path& fem_path,
                                            const cv::Mat& grid_init, cv::Size grid_coord_size,
                                            MeshShape mesh_shape = {},
                                            MmPerPix mm_per_pix_uv = {kDomePixelMm.x, kDomePixelMm.y});
  /// u: from each row's first node to its second, for the whole row; v: the
  /// forward difference down each column, the last row repeating the one
  /// before; both in mm, not normalised.
  /// \throws std::out_of_range for fewer than two rows or columns.
  void init_top_node_coord_system() override;
  /// About (10.9, 0, 28.65).
  cv::Vec6d get_force_resultant(const cv::Mat& force) const override;

 protected:
  using FemModel::FemModel;
  friend class FemModel;
};

/// The wedge sensor's model (sensor type "Quillon").
class TAVIX_EXPORT WedgeFemModel : public FemModel {
 public:
  static std::unique_ptr<WedgeFemModel> make(const std::filesystem::path& fem_path,
                                             const cv::Mat& grid_init, cv::Size grid_coord_size,
                                             MeshShape mesh_shape = {},
                                             MmPerPix mm_per_pix_uv = {kWedgePixelMm.x, kWedgePixelMm.y});
  /// u = (1, 0, 0) and v = (0, -1, 0) at every node.
  void init_top_node_coord_system() override;
  /// About (0, 15, 0).
  cv::Vec6d get_force_resultant(const cv::Mat& force) const override;

 protected:
  using FemModel::FemModel;
  friend class FemModel;
};

/// The finger-tip sensor's model: no mesh file and no solver; its top
/// surface is the curved gel pad resampled onto the node grid.
class TAVIX_EXPORT FingerFemModel : public FemModel {
 public:
  /// `fem_path` names the initial gel depth array (NPY, 2-D, centimetres).
  /// \throws utils::OSError when it cannot be read; std::invalid_argument
  /// for an array that is not 2-D numeric, and get_mesh_data's errors.
  static std::unique_ptr<FingerFemModel> make(const std::filesystem::path& fem_path,
                                              const cv::Mat& grid_init, cv::Size grid_coord_size,
                                              MeshShape mesh_shape = {1, 35, 20},
                                              MmPerPix mm_per_pix_uv = {kFingerPixelMm.x, kFingerPixelMm.y});

  /// The default source points of the surface rectifier: 5 x 4 (x, y) in
  /// surface-grid pixels, 64-bit, two channels.
  static cv::Mat default_rectify_src_grid();

  /// Builds the top surface and stores and returns (top_xyz, top_normal_axis,
  /// top_u_axis, top_v_axis), 32-bit R x C x 3. Positions that the rectifier
  /// places outside the surface grid take the nearest edge value.
  /// \throws std::invalid_argument when a u or v axis has zero length, and
  /// the rectifier's errors.
  std::tuple<cv::Mat, cv::Mat, cv::Mat, cv::Mat> get_mesh_data(
      const std::optional<cv::Mat>& rectify_src_grid = std::nullopt,
      const std::optional<cv::Size>& grid_size = std::nullopt);

  /// About (0, 10, 15).
  cv::Vec6d get_force_resultant(const cv::Mat& force) const override;

  const std::filesystem::path& fem_path() const { return fem_path_; }
  /// (rows, columns) of grid_init.
  std::pair<int, int> marker_shape() const { return {marker_nrow_, marker_ncol_}; }

 private:
  FingerFemModel() = default;
  std::filesystem::path fem_path_;
};

}  // namespace tavixsdk::orvo::fem
