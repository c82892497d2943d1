#pragma once

// The grid panel of the visualisation frame: which of a view's two ground
// grids show and at what height; its keys are the parameters of the views'
// set_grid ("grid1", "grid2", "grid1_z", "grid2_z").

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::qttools {

class QTablePanel;

/// A new panel without a parent: "grid1" a toggle button (1), "grid2" a
/// toggle button (0), "grid1_z" -255..255 (-5), "grid2_z" -255..255 (255).
TAVIX_EXPORT QTablePanel* QGridMovepanel();

}  // namespace tavixsdk::vistane::qttools
