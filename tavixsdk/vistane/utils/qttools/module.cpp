/*
 * Forwards the unit's load step to the panel builder's set-up, which runs its body once.
 */
#include "tavixsdk/vistane/utils/qttools/module.h"

#include "tavixsdk/vistane/utils/toolbox/base.h"

namespace tavixsdk::vistane::qttools {

void loadQtTools() { tavixsdk::vistane::utils::toolbox::setupPanelModule(); }

}  // namespace tavixsdk::vistane::qttools
