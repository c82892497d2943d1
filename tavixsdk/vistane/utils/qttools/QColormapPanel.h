#pragma once

// The colour-map panel of the visualisation frame: one row of entries whose
// keys are the named colour settings of the tactile views' setData
// ("channel", "colormap", "cm_scale", "cm_bias"), so its table is handed
// over whole.

#include "tavixsdk/export.h"

namespace tavixsdk::vistane::qttools {

class QTablePanel;

/// A new panel without a parent (the caller places it): "channel" a row of
/// exclusive boxes B, G, R (0), "colormap" the maps coolwarm, jet, viridis
/// under the label "cm" ("coolwarm"), "cm_scale" 1..250 step 1 (130),
/// "cm_bias" -0.5..0.5 step 0.01 (0.2).
TAVIX_EXPORT QTablePanel* QColormapPanel();

}  // namespace tavixsdk::vistane::qttools
